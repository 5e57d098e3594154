// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "authoring/SoundEncoder.h"
#include "record/SoundPlacer.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A time of the steady clock the frames are taken by, in µs.
inline int64_t SteadyUs(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The sound of a recording from SDL's capture (a microphone, or the monitor
// of what plays), 16-bit mono. Each buffer the device hands over is stamped
// with the time it came, laid on the frame clock (SoundPlacer) and written
// as it comes to a file of raw samples: a recording can be long, and nothing
// of it is held in memory.
class SoundCapture {
public:
    // The capture devices SDL offers (with SDL's audio driver of the
    // environment); empty with a reason when there is no audio at all.
    static std::vector<std::string> devices(std::string& error);

    // Opens device ("" for the default) at sampleRate; the placed sound goes
    // to raw, which the capture owns from here on (nullptr keeps nothing: a
    // level meter only). nullptr and a reason on failure. Capture starts
    // with start().
    static std::unique_ptr<SoundCapture> open(const std::string& device, int sampleRate, std::FILE* raw,
                                              std::string& error);
    ~SoundCapture();
    SoundCapture(const SoundCapture&) = delete;
    SoundCapture& operator=(const SoundCapture&) = delete;

    // A section starts at startUs (its first frame's time): what came
    // before is let go, and the sound from here on is laid from there.
    void beginSection(int64_t startUs);
    void start();
    void stop();
    // Places what was captured so far and moves it to the file. False and a
    // reason when the file cannot be written.
    bool drain(std::string& error);
    // The section ends (after stop()): everything captured is placed and written.
    bool endSection(std::string& error);
    // Samples in the raw file (of all sections).
    int64_t samples() const { return samples_; }
    // The bytes the sound so far takes in a recording (Huffman coded).
    int64_t codedSize() const;
    const SoundPlacer::Corrections& corrections() const { return placer_.corrections(); }
    // The loudest sample drained since the last call (0 ... 32768), for a
    // level meter; starts again from silence.
    int takePeak();
    int sampleRate() const { return sampleRate_; }
    const std::string& driver() const { return driver_; }

private:
    struct Arrival {
        int64_t us;
        std::vector<int16_t> samples;
    };
    explicit SoundCapture(int sampleRate);
    static void Arrived(void* self, uint8_t* stream, int length);
    bool write(const int16_t* samples, std::size_t n);

    bool audio_ = false; // SDL's audio subsystem taken
    uint32_t device_ = 0;
    std::FILE* file_ = nullptr;
    int writeErrno_ = 0;
    int64_t samples_ = 0;
    int peak_ = 0;
    int sampleRate_ = 0;
    std::string driver_;
    SoundPlacer placer_;
    ByteCounts counts_{};
    std::mutex mutex_; // guards arrived_ (SDL's audio thread adds to it)
    std::vector<Arrival> arrived_;
    std::vector<Arrival> taken_;
};
