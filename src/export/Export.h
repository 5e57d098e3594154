// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "container/Messages.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <optional>

// Turns a recording into an ordinary video (MP4: H.264 picture, AAC sound) or
// a numbered PNG sequence, showing what the player shows: the recorded
// pictures with caption, time label, click rings and the gliding cursor, and
// the sound in step with them. Widget-free; the tool and the tests drive it.

// Frames per second as a fraction (30000/1001 for NTSC's 29.97).
struct FrameRate {
    int num = 25;
    int den = 1;
    double value() const { return static_cast<double>(num) / den; }
};

// The picture encoder's settings. A quality names a set of measured
// settings (bench/README.md); preset, crf and qp, when given, replace the
// profile's own.
enum class VideoQualityProfile {
    Fast,  // libx264 ultrafast at the constant quantiser 16: the quickest
    Good,  // the default: near the size of a careful encode, many times real time
    Small, // the smallest H.264 files, several times slower
};
enum class VideoCodecKind { H264, Av1 };

struct VideoQuality {
    VideoQualityProfile profile = VideoQualityProfile::Good;
    VideoCodecKind codec = VideoCodecKind::H264;
    std::optional<QString> preset; // libx264's (or SVT-AV1's 0 to 13)
    std::optional<int> crf;        // constant rate factor, 0 to 51 (SVT-AV1: to 63)
    std::optional<int> qp;         // constant quantiser, 0 to 51
    bool chroma444 = false;        // colour at full resolution (H.264 High 4:4:4)
    bool lossless = false;         // every plane coded without loss (quantiser 0, 4:4:4)
    int threads = 0;               // encoder threads, 0: as many as the encoder likes
};

// libx264's presets, fastest first.
extern const char* const kVideoPresets[10];

struct ExportOptions {
    QString input;
    // "NAME.mp4", "NAME.mkv", "NAME.mov", or a PNG pattern with one decimal
    // conversion such as "frames/%06d.png" (one image per recorded frame,
    // numbered from 0).
    QString output;
    std::optional<int> section; // every section in order when not given
    // The range of the one section exported, by recorded frame (to included)
    // or by time in ms from the section's start: from the frame shown at
    // fromMs, up to the last frame that starts before toMs.
    std::optional<int32_t> from;
    std::optional<int32_t> to;
    std::optional<int64_t> fromMs;
    std::optional<int64_t> toMs;
    FrameRate fps; // output frames per second of the video
    VideoQuality quality;
    double scale = 1.0; // picture size factor, (0, 1]
    bool cursor = true;
    bool overlays = true;   // caption, time label, click rings
    bool overwrite = false; // replace outputs that exist already
};

// Frame rates go from 1 to 240 frames per second, with numerator and
// denominator up to these.
inline constexpr int kMaxRateNumerator = 240000;
inline constexpr int kMaxRateDenominator = 100000;
bool ValidFrameRate(const FrameRate& rate);

enum class ExportStatus {
    Ok,
    InputFault,  // the recording cannot be read, or a section is broken
    OutputFault, // the output cannot be written
    BadRequest,  // the options do not fit the recording (no such section, range outside it)
                 // or the output may not be written (it is the input, or exists without overwrite)
    Interrupted, // cancel was set; nothing is left under the output's name
};

// Progress in output frames (video) or images (PNG sequence).
class ExportProgress {
public:
    virtual ~ExportProgress() = default;
    virtual void setTotal(int64_t total) = 0;
    virtual void setDone(int64_t done) = 0;
    // Something worth knowing that is no fault (a sound track longer or
    // shorter than the pictures it goes with).
    virtual void note(const QString& text) { (void)text; }
};

// The kind of output a name asks for: a video by its extension (.mp4, .mkv,
// .mov), a PNG sequence by its pattern; nullopt when it is neither.
enum class ExportKind { Video, PngSequence, Page };
std::optional<ExportKind> ExportKindOf(const QString& output);

// FFmpeg's name of the video container an output name asks for ("mp4",
// "matroska", "mov"); empty for none.
QString ContainerOf(const QString& output);

// Checks a PNG pattern: exactly one conversion %d or %0Nd (N 1 to 9), %% for
// a percent sign, and the name ends in ".png". Empty when it is good, else why not.
QString CheckPngPattern(const QString& pattern);

// The H.264 encoder that will be used ("libx264", or the first other one), empty when none.
QString VideoEncoderName();
// Whether this FFmpeg has the AV1 encoder that `VideoCodecKind::Av1` uses (libsvtav1).
bool HasAv1Encoder();

// Runs the export. Faults of the recording that playback survives (a picture
// that does not decode, a broken icon) go to messages and the export goes on;
// anything that stops it is described in error. The output appears under its
// name only when the export succeeded: it is written under a temporary name
// in the same folder and renamed at the end, and removed on every other path.
// An output that is the input, or that exists and overwrite is not set, is
// refused (BadRequest) before any work is done.
// cancel, when given, is polled between frames (a signal handler may set it).
ExportStatus ExportRecording(const ExportOptions& options, MessageSink& messages, QString& error,
                             ExportProgress* progress = nullptr, const std::atomic<bool>* cancel = nullptr);
