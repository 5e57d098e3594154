// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QString>
#include <cstdint>
#include <memory>
#include <string>

// The wave-audio device: open a WAV file, play from a millisecond position
// without waiting (the sound then runs to its end by itself), stop (waiting),
// close (the destructor). libsndfile decodes and seeks; SDL2 plays.
class WaveDevice {
public:
    // nullptr and a reason when the file cannot be played.
    static std::unique_ptr<WaveDevice> open(const std::string& wavPath, QString* error = nullptr);
    virtual ~WaveDevice() = default;
    virtual bool playFrom(int32_t milliseconds) = 0;
    virtual void stop() = 0;
    virtual bool isPlaying() const = 0;
};
