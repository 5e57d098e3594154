// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The benchmark's content: a ten-minute full-HD screen recording made by our
// writer from a synthetic desktop, in the three picture modes, the same
// frames as a ZMBV stream, a tiny recording of its first frames and the
// sound track. Deterministic; written once into a cache folder.
#include <QImage>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

inline constexpr int kWidth = 1920;
inline constexpr int kHeight = 1080;
inline constexpr int kFrames = 6000;  // 10 minutes
inline constexpr int kInterval = 100; // ms: 10 frames per second
inline constexpr int kIndexSpacing = 100;
inline constexpr int kTinyFrames = 10;
inline constexpr int kSampleRate = 22050;

struct ZmbvPacket {
    std::vector<uint8_t> data;
    bool key = false;
};

struct ContentFiles {
    std::string dir;
    std::string recording[3]; // by picture mode; the mode-2 one carries the sound
    std::string tiny;         // the first kTinyFrames frames in mode 2, with their sound
    std::string zmbv;         // the same frames as ZMBV packets
    std::string wav;          // the sound track
};

ContentFiles ContentIn(const std::string& dir);

// Writes the content unless the folder holds it already (a stamp names the
// content's version). Progress goes to stderr. False with a reason on failure.
bool EnsureContent(const ContentFiles& files, QString* error, double* seconds = nullptr);

// 16-bit mono PCM WAV file image of the narrated, typed-over sound track.
std::vector<uint8_t> SynthesizeWav(int32_t samples);

// The first `frames` frames of the content (picture mode 2, with their sound)
// as a recording of their own.
bool WriteDesktopRecording(const std::string& path, int32_t frames, QString* error);

bool ReadFile(const std::string& path, std::vector<uint8_t>& bytes);
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
bool ReadZmbv(const std::string& path, std::vector<ZmbvPacket>& packets);

} // namespace bench
