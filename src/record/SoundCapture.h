// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// The sound of a recording from SDL's capture (a microphone, or the monitor
// of what plays), 16-bit mono, written as it comes to a file of raw samples:
// a recording can be long, and nothing of it is held in memory.

class SoundCapture {
public:
    // The capture devices SDL offers (with SDL's audio driver of the
    // environment); empty with a reason when there is no audio at all.
    static std::vector<std::string> devices(std::string& error);

    // Opens device ("" for the default) at sampleRate and creates rawPath
    // (an empty rawPath keeps nothing: a level meter only). nullptr and a
    // reason on failure. Capture starts with start().
    static std::unique_ptr<SoundCapture> open(const std::string& device, int sampleRate, const std::string& rawPath,
                                              std::string& error);
    ~SoundCapture();
    SoundCapture(const SoundCapture&) = delete;
    SoundCapture& operator=(const SoundCapture&) = delete;

    void start();
    void stop();
    // Moves what was captured so far to the file. False and a reason when the
    // file cannot be written.
    bool drain(std::string& error);
    int64_t samples() const { return samples_; }
    // The loudest sample drained since the last call (0 ... 32768), for a
    // level meter; starts again from silence.
    int takePeak();
    int sampleRate() const { return sampleRate_; }
    const std::string& driver() const { return driver_; }

private:
    SoundCapture() = default;
    uint32_t device_ = 0;
    std::FILE* file_ = nullptr;
    int64_t samples_ = 0;
    int peak_ = 0;
    int sampleRate_ = 0;
    std::string driver_;
    std::vector<uint8_t> buffer_;
};
