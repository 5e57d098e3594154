// SPDX-License-Identifier: GPL-3.0-or-later
// The playback speeds' time stretching: the sound's length follows the speed,
// its pitch stays, and the normal speed leaves every sample as it was.
#include "media/TimeStretch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Feeds sine tones through TimeStretch and measures what comes out: its length, its main frequency
// and, at normal speed, its exact samples. Tone makes the interleaved input, Stretch drives put,
// take and finish in the order a player needs, and MainFrequency estimates the pitch of the
// result. They share kRate, so the made and the measured frequency use one scale. The last test
// checks the speed list and the conversion to wall time.
constexpr int kRate = 22050;

std::vector<float> Tone(double hz, int frames, int channels)
{
    std::vector<float> s(static_cast<std::size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s[static_cast<std::size_t>(i) * channels + c] =
                0.5f * static_cast<float>(std::sin(2 * M_PI * hz * i / kRate));
    return s;
}

// Everything a stretcher gives for `in`, fed in pieces as a player feeds it.
std::vector<float> Stretch(TimeStretch& t, const std::vector<float>& in, std::size_t piece)
{
    std::vector<float> out;
    std::vector<float> buf(4096 * t.channels());
    const std::size_t frames = in.size() / t.channels();
    for (std::size_t at = 0; at < frames; at += piece) {
        t.put(in.data() + at * t.channels(), std::min(piece, frames - at));
        // Drained until take gives 0 before the next piece goes in. take counts frames, so n
        // frames are n times the channels in samples.
        while (std::size_t n = t.take(buf.data(), 4096))
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n * t.channels()));
    }
    // What the stretcher still holds comes out after finish, so a second drain is needed or the
    // tail would be lost.
    t.finish();
    while (std::size_t n = t.take(buf.data(), 4096))
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n * t.channels()));
    return out;
}

// The main frequency of channel 0 by counting rising zero crossings away
// from the ends (where the stretcher fades in and out).
double MainFrequency(const std::vector<float>& s, int channels)
{
    const std::size_t frames = s.size() / channels;
    const std::size_t from = frames / 10, to = frames - frames / 10;
    int crossings = 0;
    std::size_t first = 0, last = 0;
    for (std::size_t i = from + 1; i < to; ++i)
        if (s[(i - 1) * channels] < 0 && s[i * channels] >= 0) {
            if (crossings == 0)
                first = i;
            last = i;
            ++crossings;
        }
    // n rising crossings enclose n - 1 whole periods, hence the minus one. With fewer than two
    // there is no period to measure and the result is 0.
    return crossings > 1 ? (crossings - 1) * double(kRate) / double(last - first) : 0;
}

} // namespace

TEST(TimeStretch, NormalSpeedPassesEverySampleThrough)
{
    TimeStretch t(kRate, 2);
    const auto in = Tone(440, 10000, 2);
    EXPECT_EQ(Stretch(t, in, 777), in);
}

struct SpeedCase {
    int percent;
    int channels;
};

class StretchedSpeed : public testing::TestWithParam<SpeedCase> {};

TEST_P(StretchedSpeed, LengthFollowsTheSpeedAndPitchStays)
{
    const auto [percent, channels] = GetParam();
    TimeStretch t(kRate, channels);
    t.setSpeed(percent);
    const int frames = kRate * 3;
    const auto out = Stretch(t, Tone(440, frames, channels), 1000);
    // Counted in frames, not samples: 66150 frames at 150 % should give 44100, and the 2 % allowed
    // are 882 frames.
    const double expected = frames * 100.0 / percent;
    EXPECT_NEAR(out.size() / double(channels), expected, expected * 0.02) << percent << " %";
    EXPECT_NEAR(MainFrequency(out, channels), 440, 440 * 0.01) << percent << " %";
}

INSTANTIATE_TEST_SUITE_P(Speeds, StretchedSpeed,
                         testing::Values(SpeedCase{50, 1}, SpeedCase{75, 2}, SpeedCase{125, 1}, SpeedCase{150, 1},
                                         SpeedCase{150, 2}, SpeedCase{200, 2}));

TEST(TimeStretch, ANewSpeedDropsWhatWasHeld)
{
    TimeStretch t(kRate, 1);
    const auto in = Tone(440, 5000, 1);
    t.put(in.data(), 5000);
    EXPECT_EQ(t.available(), 5000u);
    // The 5000 frames held at the old speed are dropped, so the 100 put later are the first to
    // come out.
    t.setSpeed(150);
    EXPECT_EQ(t.available(), 0u);
    t.setSpeed(kNormalSpeed);
    t.put(in.data(), 100);
    std::vector<float> out(200);
    EXPECT_EQ(t.take(out.data(), 200), 100u);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + 100, out.begin()));
}

TEST(PlaybackSpeeds, OfferedSpeedsAndTheirWallTime)
{
    for (int p : kPlaybackSpeeds)
        EXPECT_TRUE(IsPlaybackSpeed(p));
    EXPECT_FALSE(IsPlaybackSpeed(0));
    EXPECT_FALSE(IsPlaybackSpeed(300));
    EXPECT_EQ(WallMicros(100, 100), 100000);
    // 100 ms at 150 % is 66666.67 µs; the fraction is cut off, not rounded up.
    EXPECT_EQ(WallMicros(100, 150), 66666);
    EXPECT_EQ(WallMicros(100, 50), 200000);
}
