// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

// Lays the captured sound on the frame clock. The capture hands over its
// buffers as they arrive, each with the time it arrived on the steady clock
// the frames are taken by; a section's track starts at the time of its first
// frame, so that the sound of frame k starts at frameInterval × k ms of it.
//
// A buffer's last sample was heard at its arrival less the device's latency;
// the samples before it at the sample rate's pace before that. A buffer that
// comes late (the sound server starting, a busy machine) only ever makes the
// arrival later, never earlier, so the place of the sound is the earliest
// any buffer of the next moments gives (a look ahead of kLookAheadUs): a
// buffer is placed once the ones after it have come, or when the section
// ends. What the track is found to lack at the start of a section is silence
// in front of it. Later, an earlier place is sure at once (sound that is more
// than kJumpUs early is cut there), a later one only once every buffer for
// kGapProofUs has said so: a busy machine can hand the buffers over late for
// longer than the look ahead, and only samples the device really lost leave
// a gap for good (then silence fills it). The slow drift of the sound card's
// clock against the frame clock is made good a sample at a time, a sample
// repeated or dropped where the buffer is quietest, at most one in
// kMostSamplesPerEdit.
class SoundPlacer {
public:
    // Takes the placed track's samples in order; false when they cannot be kept.
    using Out = std::function<bool(const int16_t* samples, std::size_t n)>;

    static constexpr int64_t kLookAheadUs = 500'000;
    static constexpr int64_t kJumpUs = 25'000;
    static constexpr int64_t kGapProofUs = 1'500'000;
    static constexpr int64_t kDeadBandUs = 2000;
    static constexpr int kMostSamplesPerEdit = 100;

    // What the placing did, in samples of all sections so far.
    struct Corrections {
        int64_t frontFilled = 0; // silence in front of the sections' first sounds
        int64_t frontCut = 0;    // sound heard before a section's start, left out
        int64_t gapsFilled = 0;  // silence where the device lost samples
        int64_t cut = 0;         // sound that came more than kJumpUs early, left out
        int64_t repeated = 0;    // samples repeated against the drift
        int64_t dropped = 0;     // samples dropped against the drift
    };

    SoundPlacer(int sampleRate, Out out, int64_t latencyUs = 0);

    // A section starts: its time 0 (its first frame's) on the steady clock, in µs.
    void beginSection(int64_t startUs);
    // A buffer of n samples that arrived at arrivalUs. False when out failed.
    bool add(int64_t arrivalUs, const int16_t* samples, std::size_t n);
    // The section ends: everything held is placed. False when out failed.
    bool endSection();

    // Samples of the current section placed so far (given to out).
    int64_t placed() const { return placed_; }
    const Corrections& corrections() const { return corrections_; }
    int sampleRate() const { return rate_; }

private:
    struct Held {
        int64_t arrivalUs;
        double offset; // track place less device place of the sample after the buffer
        std::vector<int16_t> samples;
    };
    bool placeFront();
    bool put(const int16_t* samples, std::size_t n);
    bool silence(int64_t n);
    int64_t samplesOf(int64_t us) const { return us * rate_ / 1'000'000; }

    int rate_;
    Out out_;
    int64_t latencyUs_;
    int64_t startUs_ = 0;
    bool first_ = true;    // no buffer of the section placed yet
    int64_t captured_ = 0; // device samples of the section received
    int64_t consumed_ = 0; // device samples of the section placed (or left out)
    int64_t placed_ = 0;   // track samples of the section given to out
    std::deque<Held> held_;
    struct Placed {
        int64_t arrivalUs;
        double offset;
    };
    std::deque<Placed> recent_; // the buffers placed in the last kGapProofUs
    Corrections corrections_;
    std::vector<int16_t> scratch_;
};
