// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/AvSync.h"

#include <algorithm>
#include <cmath>

namespace {

// A 20 ms offset moves the rate by 1 %; the drift follows at the rate that
// makes the loop critically damped (a steady 1 % clock error peaks near
// 15 ms and is gone in about half a minute).
constexpr double kGainPerMs = 1.0 / 2000.0;
constexpr double kDriftPerMsSquared = kGainPerMs * kGainPerMs / 4.0;
// The device's position moves in steps of its buffers: looks are averaged
// over about this long.
constexpr double kSmoothingMs = 300;

} // namespace

AvSync::Step AvSync::look(double offsetMs, double elapsedMs)
{
    if (std::abs(offsetMs) > kPlayAgainMs) {
        if (++farLooks_ < kFarLooks)
            return {rate_, false};
        restart();
        return {rate_, true};
    }
    farLooks_ = 0;
    if (!seen_) {
        smoothed_ = offsetMs;
        seen_ = true;
    } else {
        smoothed_ += std::min(1.0, elapsedMs / kSmoothingMs) * (offsetMs - smoothed_);
    }
    drift_ = std::clamp(drift_ + kDriftPerMsSquared * smoothed_ * elapsedMs, -kMaxAdjust, kMaxAdjust);
    rate_ = 1.0 - std::clamp(kGainPerMs * smoothed_ + drift_, -kMaxAdjust, kMaxAdjust);
    return {rate_, false};
}

void AvSync::restart()
{
    seen_ = false;
    smoothed_ = 0;
    farLooks_ = 0;
    rate_ = 1.0 - drift_;
}
