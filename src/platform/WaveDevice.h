// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QString>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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

    // How the player keeps the sound with its pictures. A device that cannot
    // tell keeps the defaults: no delay, no position, one rate.
    using Clock = std::chrono::steady_clock;
    // How long after a play command the sample it named is heard. The device
    // holds every start back by this same time, so that it does not depend on
    // when its output happens to ask for the next buffer.
    virtual Clock::duration startDelay() const { return {}; }
    // The track position, in milliseconds, of the sample heard at `now`:
    // what the output has taken, less what it still holds. nullopt while
    // nothing plays or before the output has taken anything since a play.
    virtual std::optional<double> positionAt(Clock::time_point now) const
    {
        (void)now;
        return std::nullopt;
    }
    // Plays the track this much faster (above 1) or slower (below 1) from now
    // on, by resampling; 1 plays it as recorded. A play keeps the rate.
    virtual void setRate(double rate) { (void)rate; }
    // Plays at `percent` % of the recorded pace with the pitch kept (one of
    // kPlaybackSpeeds), from the next play on; positions stay in track time.
    // At the normal speed every sample is the track's own.
    virtual void setSpeed(int percent) { (void)percent; }
};
