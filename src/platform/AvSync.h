// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Keeps the sound with the pictures. The player looks, once a frame, at the
// offset between where the wave device is in the track and where the frame
// clock is (positive: the sound is ahead) and hands it here. A small offset
// is worked off by playing the sound a fraction of a percent slower or
// faster: proportional to the offset, plus the drift learnt so far (a sound
// card's clock runs off the system's by a steady amount). An offset too
// large for that (the output stalled or fell behind) asks for the sound to
// be played again from the frame clock's position, as a resume does.
// Nothing here reads a clock: the caller says how much time passed.
class AvSync {
public:
    struct Step {
        double rate = 1.0;      // the rate the device plays at from now on
        bool playAgain = false; // play from the frame clock's position
    };

    // Limits: the rate moves at most this far from 1, and an offset beyond
    // kPlayAgainMs on kFarLooks looks in a row is mended by playing again.
    // An output that missed its turn under load (a sound server's underrun)
    // comes back as far behind as it missed, 20 to over 100 ms: at 2 % that
    // would take seconds, so anything beyond the few milliseconds of a
    // buffered output's jitter and a clock's drift is played again, early
    // enough that the sound stays within 40 ms of its pictures. The same
    // bound is the wave device's own (WaveDevice::follow), which plays on
    // from the right sample at its next buffer; the looks here are for a
    // device that cannot.
    static constexpr double kMaxAdjust = 0.02;
    static constexpr double kPlayAgainMs = 30;
    static constexpr int kFarLooks = 2;

    Step look(double offsetMs, double elapsedMs);
    // The sound was started afresh (any play): what was seen of the offset
    // no longer holds, the drift learnt does.
    void restart();
    double rate() const { return rate_; }

private:
    double smoothed_ = 0;
    bool seen_ = false;
    double drift_ = 0;
    int farLooks_ = 0;
    double rate_ = 1.0;
};
