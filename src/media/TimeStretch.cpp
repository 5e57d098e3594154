// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/TimeStretch.h"

#include <SoundTouch.h>

#include <algorithm>
#include <cstring>

// Queues interleaved float frames and gives them back at the chosen pace. put() sends them to
// pending_ at normal speed and to SoundTouch at any other, while take() and available() cover
// both. setSpeed() empties both on a change, so frames of two speeds never mix. After the last
// put(), finish() must run before the final take() calls, or a stretched track loses its tail.
bool IsPlaybackSpeed(int percent)
{
    return std::find(kPlaybackSpeeds.begin(), kPlaybackSpeeds.end(), percent) != kPlaybackSpeeds.end();
}

// Every frame count is turned into floats with the clamped channels_, so samples must be laid out
// by channels(): 10 asked for becomes 8.
TimeStretch::TimeStretch(int sampleRate, int channels)
    : channels_(std::clamp(channels, 1, 8)), stretch_(std::make_unique<soundtouch::SoundTouch>())
{
    stretch_->setSampleRate(static_cast<unsigned>(std::max(sampleRate, 1)));
    stretch_->setChannels(static_cast<unsigned>(channels_));
    // Speech and screen sounds: short sequences keep words clear, and a
    // sound is heard at most one sequence (40 ms) before its place when
    // slowed down (each piece of a slowed track is heard twice; the first
    // hearing comes early by up to a sequence).
    stretch_->setSetting(SETTING_USE_QUICKSEEK, 1);
    stretch_->setSetting(SETTING_SEQUENCE_MS, 40);
    stretch_->setSetting(SETTING_SEEKWINDOW_MS, 15);
    stretch_->setSetting(SETTING_OVERLAP_MS, 8);
}

TimeStretch::~TimeStretch() = default;

void TimeStretch::setSpeed(int percent)
{
    percent = std::clamp(percent, 25, 400);
    // Setting the same speed again keeps what is held.
    if (percent == speed_)
        return;
    reset();
    speed_ = percent;
    if (!passThrough())
        stretch_->setTempo(percent / 100.0);
}

void TimeStretch::put(const float* samples, std::size_t frames)
{
    if (frames == 0)
        return;
    if (!passThrough()) {
        stretch_->putSamples(samples, static_cast<unsigned>(frames));
        return;
    }
    // With room for 1000 frames and 300 waiting at 600, putting 200 needs 500, so the waiting ones
    // move to the front; putting 800 needs 1100 and reallocates.
    const std::size_t need = pendingFrames_ + frames;
    if (pendingStart_ + need > pendingCapacity_) {
        // Move what waits to the front, grow only when that is not enough.
        if (need > pendingCapacity_) {
            auto grown = std::make_unique<float[]>(need * static_cast<std::size_t>(channels_));
            if (pendingFrames_ > 0)
                std::memcpy(grown.get(), pending_.get() + pendingStart_ * channels_,
                            pendingFrames_ * channels_ * sizeof(float));
            pending_ = std::move(grown);
            pendingCapacity_ = need;
        } else {
            std::memmove(pending_.get(), pending_.get() + pendingStart_ * channels_,
                         pendingFrames_ * channels_ * sizeof(float));
        }
        pendingStart_ = 0;
    }
    std::memcpy(pending_.get() + (pendingStart_ + pendingFrames_) * channels_, samples,
                frames * channels_ * sizeof(float));
    pendingFrames_ += frames;
}

std::size_t TimeStretch::take(float* out, std::size_t maxFrames)
{
    std::size_t taken = std::min(maxFrames, pendingFrames_);
    if (taken > 0) {
        std::memcpy(out, pending_.get() + pendingStart_ * channels_, taken * channels_ * sizeof(float));
        pendingStart_ += taken;
        pendingFrames_ -= taken;
        if (pendingFrames_ == 0)
            pendingStart_ = 0;
    }
    // Stretched frames go behind whatever pending_ gave, within the room left in out.
    if (taken < maxFrames && stretch_->numSamples() > 0)
        taken += stretch_->receiveSamples(out + taken * channels_, static_cast<unsigned>(maxFrames - taken));
    return taken;
}

std::size_t TimeStretch::available() const
{
    return pendingFrames_ + stretch_->numSamples();
}

void TimeStretch::finish()
{
    // Flushing pushes silence through SoundTouch to drive out the last samples, so it is skipped
    // when nothing is inside, as at normal speed.
    if (stretch_->numUnprocessedSamples() > 0 || stretch_->numSamples() > 0)
        stretch_->flush();
}

void TimeStretch::reset()
{
    // pending_ keeps its memory for the next put().
    stretch_->clear();
    pendingFrames_ = 0;
    pendingStart_ = 0;
}
