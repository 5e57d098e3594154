// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

// The playback speeds the players offer, in percent of the recorded pace.
inline constexpr std::array<int, 6> kPlaybackSpeeds = {50, 75, 100, 125, 150, 200};
inline constexpr int kNormalSpeed = 100;
bool IsPlaybackSpeed(int percent);

// The wall-clock time that `ms` of the recording take at `percent` %, as an
// exact fraction of microseconds (micros / divisor): a clock that counts
// periods of it keeps the pace over any length (100 ms at 150 % is
// 200000 / 3 µs, no whole number).
struct WallFraction {
    int64_t micros;
    int64_t divisor;
};
constexpr WallFraction WallPeriod(int64_t ms, int percent)
{
    return percent > 0 ? WallFraction{ms * 100000, percent} : WallFraction{ms * 1000, 1};
}

// Wall-clock microseconds that `ms` of the recording take at `percent` %.
constexpr int64_t WallMicros(int64_t ms, int percent)
{
    const WallFraction wall = WallPeriod(ms, percent);
    return wall.micros / wall.divisor;
}

namespace soundtouch {
class SoundTouch;
}

// Changes the pace of a sound and keeps its pitch (WSOLA time stretching,
// SoundTouch). Interleaved float samples in, fewer (faster) or more (slower)
// out. At the normal speed the samples pass through unchanged, sample for
// sample, with no delay.
class TimeStretch {
public:
    TimeStretch(int sampleRate, int channels);
    ~TimeStretch();
    TimeStretch(const TimeStretch&) = delete;
    TimeStretch& operator=(const TimeStretch&) = delete;

    // Speed in percent (one of kPlaybackSpeeds; others are clamped to 25 … 400).
    // A new speed drops what is held: the player goes on from the place it
    // has reached, as after a jump.
    void setSpeed(int percent);
    int speed() const { return speed_; }
    int channels() const { return channels_; }

    // Hands `frames` sample frames (frames × channels floats) in.
    void put(const float* samples, std::size_t frames);
    // Takes up to maxFrames frames out; returns how many were written.
    std::size_t take(float* out, std::size_t maxFrames);
    // Frames ready to be taken.
    std::size_t available() const;
    // The track ended: what is still held inside is made ready to take.
    void finish();
    // Drops everything put in and not yet taken (a jump to another place).
    void reset();

private:
    bool passThrough() const { return speed_ == kNormalSpeed; }

    int channels_;
    int speed_ = kNormalSpeed;
    std::unique_ptr<soundtouch::SoundTouch> stretch_;
    // At the normal speed: samples put in, waiting to be taken.
    std::unique_ptr<float[]> pending_;
    std::size_t pendingFrames_ = 0;
    std::size_t pendingCapacity_ = 0;
    std::size_t pendingStart_ = 0;
};
