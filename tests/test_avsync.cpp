// SPDX-License-Identifier: GPL-3.0-or-later
// Keeping the sound with the pictures: the correction driven step by step by
// a device whose clock runs off the frame clock's, or stalls. No wall-clock
// time: every look says how much time passed.
#include "platform/AvSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

// A wave device as the correction sees it: its position moves with its own
// clock (1 + skew against the frame clock) at the rate it was given, it may
// stand still for a while (a stalled output), and a look reads it with the
// jitter of an output that takes whole buffers.
struct DeviceModel {
    double skew = 0;
    double stallFromMs = -1; // the output takes nothing from here ...
    double stallForMs = 0;   // ... for this long
    double positionMs = 0;   // where the device is, track milliseconds
    double rate = 1;

    void advance(double nowMs, double elapsedMs)
    {
        const bool stalled = nowMs > stallFromMs && nowMs <= stallFromMs + stallForMs;
        if (!stalled)
            positionMs += elapsedMs * (1 + skew) * rate;
    }
};

struct Played {
    double worstMs = 0;        // the largest offset seen
    double worstSettledMs = 0; // the largest after the first minute
    double farthestRate = 1;   // the rate farthest from 1
    int playedAgain = 0;
    double worstAfterPlayAgainMs = 0; // from two looks after a play again on
};

// Ten minutes of looks once a frame (100 ms), starting startOffsetMs off.
Played Drive(DeviceModel device, double startOffsetMs = 0, double jitterMs = 4)
{
    AvSync sync;
    Played run;
    device.positionMs = startOffsetMs;
    constexpr double kFrame = 100;
    int looksSincePlay = -1;
    for (double now = kFrame; now <= 10 * 60 * 1000; now += kFrame) {
        device.advance(now, kFrame);
        // the jitter of a buffered output: a sawtooth of ± jitterMs
        const double jitter = jitterMs * (std::fmod(now / kFrame, 5.0) / 2.0 - 1.0);
        const double offset = device.positionMs - now;
        run.worstMs = std::max(run.worstMs, std::abs(offset));
        if (now > 60 * 1000)
            run.worstSettledMs = std::max(run.worstSettledMs, std::abs(offset));
        if (looksSincePlay >= 2)
            run.worstAfterPlayAgainMs = std::max(run.worstAfterPlayAgainMs, std::abs(offset));
        const AvSync::Step step = sync.look(offset + jitter, kFrame);
        if (step.playAgain) {
            ++run.playedAgain;
            device.positionMs = now; // on from the frame clock's position,
            device.stallForMs = 0;   // which gets the output going again
            looksSincePlay = 0;
        } else if (looksSincePlay >= 0) {
            ++looksSincePlay;
        }
        device.rate = step.rate;
        if (std::abs(step.rate - 1) > std::abs(run.farthestRate - 1))
            run.farthestRate = step.rate;
    }
    return run;
}

TEST(AvSync, ADeviceClockOffByAPercentStaysWithThePictures)
{
    struct Case {
        const char* name;
        double skew;
        double startOffsetMs;
    } cases[] = {
        {"1 % fast", 0.01, 0},
        {"1 % slow", -0.01, 0},
        {"a sound card's 0.02 %", 0.0002, 0},
        {"1 % fast, starting 30 ms late", 0.01, -30},
        {"1 % slow, starting 30 ms early", -0.01, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceModel device;
        device.skew = c.skew;
        const Played run = Drive(device, c.startOffsetMs);
        EXPECT_EQ(run.playedAgain, 0) << "small offsets are resampled away, never jumped";
        EXPECT_LE(run.worstMs, std::max(20.0, std::abs(c.startOffsetMs)));
        EXPECT_LE(run.worstSettledMs, 3.0) << "the drift is learnt";
        EXPECT_LE(std::abs(run.farthestRate - 1), AvSync::kMaxAdjust);
    }
}

TEST(AvSync, ARealClockErrorMovesThePitchImperceptibly)
{
    DeviceModel device;
    device.skew = 0.0002;
    const Played run = Drive(device);
    EXPECT_LE(std::abs(run.farthestRate - 1), 0.002);
}

TEST(AvSync, AStalledOutputIsPlayedAgainFromThePictures)
{
    struct Case {
        const char* name;
        double skew;
        double stallForMs;
        int playedAgain;
    } cases[] = {
        {"a 1 s stall", 0, 1000, 1},
        {"a 1 s stall on a 1 % slow device", -0.01, 1000, 1},
        {"a stall shorter than the bound is resampled away", 0, 20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceModel device;
        device.skew = c.skew;
        device.stallFromMs = 120 * 1000;
        device.stallForMs = c.stallForMs;
        const Played run = Drive(device);
        EXPECT_EQ(run.playedAgain, c.playedAgain);
        EXPECT_LE(run.worstAfterPlayAgainMs, 20.0);
        // far off for no longer than the looks it takes to be sure
        EXPECT_LE(run.worstMs, std::max(100.0, AvSync::kPlayAgainMs + (AvSync::kFarLooks + 1) * 100.0));
    }
}

// An output that falls behind by more than the bound comes back within
// 40 ms of the pictures after at most kFarLooks looks (frames), played on
// from the frame clock's sample; one that falls behind by less is
// resampled back and never reaches 40 ms. Under the old bound (50 ms on
// three looks) a 45 ms fall was worked off at 2 % and stayed above 40 ms
// for several frames, and a 60 ms one for three.
TEST(AvSync, AnOutputThatFellBehindIsBackWithin40MsInAFewFrames)
{
    for (const double behindMs : {25.0, 35.0, 45.0, 60.0, 100.0, 250.0}) {
        SCOPED_TRACE(std::to_string(behindMs) + " ms behind");
        AvSync sync;
        constexpr double kFrame = 100;
        double offset = 0; // device position less the frame clock's
        double rate = 1;
        int framesBeyond40 = 0;
        int playedAgain = 0;
        for (int frame = 1; frame <= 600; ++frame) {
            offset += kFrame * (rate - 1);
            if (frame == 300)
                offset -= behindMs; // a stall: the output missed this much
            if (std::abs(offset) > 40)
                ++framesBeyond40;
            const AvSync::Step step = sync.look(offset, kFrame);
            if (step.playAgain) {
                ++playedAgain;
                offset = 0;
            }
            rate = step.rate;
        }
        EXPECT_EQ(playedAgain, behindMs > AvSync::kPlayAgainMs ? 1 : 0);
        EXPECT_LE(framesBeyond40, behindMs > 40 ? AvSync::kFarLooks : 0);
        EXPECT_LT(AvSync::kPlayAgainMs, 40.0) << "an offset is mended before it reaches 40 ms";
    }
}

// One far look (a device that hiccupped once) is not a stall.
TEST(AvSync, OneFarLookIsNotEnoughToPlayAgain)
{
    AvSync sync;
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(sync.look(i == 5 ? 500 : 0, 100).playAgain);
    for (int i = 1; i < AvSync::kFarLooks; ++i)
        EXPECT_FALSE(sync.look(-500, 100).playAgain);
    EXPECT_TRUE(sync.look(-500, 100).playAgain);
}

// A restart (pause and resume, a jump) keeps the drift learnt: a device that
// runs 1 % fast is slowed from the first sample after a resume.
TEST(AvSync, RestartKeepsTheDriftLearnt)
{
    DeviceModel device;
    device.skew = 0.01;
    AvSync sync;
    for (double now = 100; now <= 120 * 1000; now += 100) {
        device.advance(now, 100);
        device.rate = sync.look(device.positionMs - now, 100).rate;
    }
    sync.restart();
    EXPECT_NEAR(sync.rate() * 1.01, 1.0, 0.001);
}

} // namespace
