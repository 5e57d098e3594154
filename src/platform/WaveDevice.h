// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QString>
#include <chrono>
#include <cmath>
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
    // Where the pictures are: a clock that reads `ms` of the track at `at`
    // and runs `pace` track milliseconds a millisecond (the playback speed).
    struct TrackClock {
        double ms = 0;
        Clock::time_point at;
        double pace = 1.0;
        double msAt(Clock::time_point t) const
        {
            return ms + std::chrono::duration<double, std::milli>(t - at).count() * pace;
        }
    };
    // Keeps the sound playing within toleranceMs (wall time) of `clock`:
    // whenever the next buffer's first sample would be heard further than
    // that from the clock's position at that moment (an output that fell
    // behind, a sound server's underrun), the buffer starts instead at the
    // clock's sample, nothing of what was queued kept and no silence in
    // front. A play or a stop forgets the clock. A device that cannot tell
    // keeps playing.
    virtual void follow(const TrackClock& clock, double toleranceMs)
    {
        (void)clock;
        (void)toleranceMs;
    }
    // Plays on at once from `clock`'s sample at the moment the next buffer is
    // heard, as follow() does beyond its tolerance. A device that cannot
    // plays from where the clock is once its start delay has passed.
    virtual bool playOn(const TrackClock& clock)
    {
        return playFrom(static_cast<int32_t>(std::lround(clock.msAt(Clock::now() + startDelay()))));
    }
    // Plays the track this much faster (above 1) or slower (below 1) from now
    // on, by resampling; 1 plays it as recorded. A play keeps the rate.
    virtual void setRate(double rate) { (void)rate; }
    // Plays at `percent` % of the recorded pace with the pitch kept (one of
    // kPlaybackSpeeds), from the next play on; positions stay in track time.
    // At the normal speed every sample is the track's own.
    virtual void setSpeed(int percent) { (void)percent; }
};
