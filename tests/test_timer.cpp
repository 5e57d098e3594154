// SPDX-License-Identifier: GPL-3.0-or-later
// The timer thread: ids, kill, serialised callbacks, the capability stand-ins.
#include "platform/MediaTimer.h"

#include "media/TimeStretch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Waits for a condition the timer thread brings about; no assertion on how long it takes.
template <typename Condition>
bool Eventually(Condition condition)
{
    for (int i = 0; i < 20000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

TEST(MediaTimer, RefusesPeriodsBelowOneMillisecondAndMissingCallbacks)
{
    for (int period : {0, -1, -166})
        EXPECT_EQ(MediaTimer::create(period, [] {}), 0u) << period;
    EXPECT_EQ(MediaTimer::create(10, {}), 0u);
}

TEST(MediaTimer, GivesDistinctIdsAndKillsEachOnce)
{
    const auto a = MediaTimer::create(1000, [] {});
    const auto b = MediaTimer::create(1000, [] {});
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(MediaTimer::kill(a));
    EXPECT_FALSE(MediaTimer::kill(a));
    EXPECT_TRUE(MediaTimer::kill(b));
    EXPECT_FALSE(MediaTimer::kill(0));
}

TEST(MediaTimer, FiresPeriodicallyUntilKilled)
{
    std::atomic<int> calls{0};
    const auto id = MediaTimer::create(2, [&] { calls.fetch_add(1); });
    ASSERT_TRUE(Eventually([&] { return calls.load() >= 3; }));
    ASSERT_TRUE(MediaTimer::kill(id));
    const int afterKill = calls.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), afterKill);
}

TEST(MediaTimer, RunsCallbacksOneAfterTheOther)
{
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> calls{0};
    const auto body = [&] {
        if (inside.fetch_add(1) != 0)
            overlapped = true;
        std::this_thread::sleep_for(1ms);
        inside.fetch_sub(1);
        calls.fetch_add(1);
    };
    const auto a = MediaTimer::create(1, body);
    const auto b = MediaTimer::create(1, body);
    ASSERT_TRUE(Eventually([&] { return calls.load() >= 20; }));
    MediaTimer::kill(a);
    MediaTimer::kill(b);
    EXPECT_FALSE(overlapped.load());
}

TEST(MediaTimer, KillWaitsForARunningCallbackAndPumpsMeanwhile)
{
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> running{false};
    const auto id = MediaTimer::create(1, [&] {
        running = true;
        entered = true;
        while (!release.load())
            std::this_thread::sleep_for(1ms);
        running = false;
    });
    ASSERT_TRUE(Eventually([&] { return entered.load(); }));
    // The callback only finishes when the waiting side lets it (as a glide
    // step waits for the window): kill must keep calling whileWaiting.
    int pumps = 0;
    EXPECT_TRUE(MediaTimer::kill(id, [&] {
        if (++pumps == 3)
            release = true;
    }));
    EXPECT_FALSE(running.load());
    EXPECT_GE(pumps, 3);
}

TEST(MediaTimer, KillFromTheCallbackItselfReturns)
{
    std::atomic<MediaTimer::TimerId> id{0};
    std::atomic<bool> killed{false};
    std::atomic<int> calls{0};
    id = MediaTimer::create(1, [&] {
        calls.fetch_add(1);
        while (id.load() == 0)
            std::this_thread::yield();
        if (!killed.exchange(true))
            MediaTimer::kill(id.load());
    });
    ASSERT_TRUE(Eventually([&] { return killed.load(); }));
    EXPECT_FALSE(MediaTimer::kill(id.load()));
}

TEST(MediaTimer, HeldTimersDoNotFire)
{
    std::atomic<int> calls{0};
    MediaTimer::setHeldForTests(true);
    const auto id = MediaTimer::create(1, [&] { calls.fetch_add(1); });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), 0);
    MediaTimer::setHeldForTests(false);
    EXPECT_TRUE(Eventually([&] { return calls.load() > 0; }));
    MediaTimer::kill(id);
}

// The player starts its frame timer together with the sound: a restart moves
// the next callback to the given time, whatever the period says.
TEST(MediaTimer, RestartMovesTheNextCallback)
{
    std::atomic<int> calls{0};
    const auto id = MediaTimer::create(3600 * 1000, [&] { calls.fetch_add(1); });
    ASSERT_NE(id, 0u);
    const auto due = std::chrono::steady_clock::now() + 1h;
    ASSERT_TRUE(MediaTimer::restart(id, due));
    EXPECT_EQ(MediaTimer::dueAt(id), due);
    ASSERT_TRUE(MediaTimer::restart(id, std::chrono::steady_clock::now()));
    EXPECT_TRUE(Eventually([&] { return calls.load() == 1; })); // at once, not after its hour
    // and then a period after that
    EXPECT_GT(*MediaTimer::dueAt(id), std::chrono::steady_clock::now() + 59min);
    ASSERT_TRUE(MediaTimer::kill(id));
    EXPECT_FALSE(MediaTimer::restart(id, due));
    EXPECT_FALSE(MediaTimer::dueAt(id));
    EXPECT_FALSE(MediaTimer::restart(0, due));
}

// A frame interval at a playback speed is rarely a whole number of
// microseconds (100 ms at 1.5 × is 66666.67 µs): the schedule counts periods,
// so n of them are n × the exact period, rounded once, for any length.
TEST(MediaTimer, PeriodsAtASpeedDoNotDrift)
{
    struct Case {
        int ms, percent;
        int64_t n;
        std::chrono::nanoseconds expected;
    } cases[] = {
        {100, 150, 1, 66666666ns}, {100, 150, 3, 200ms},     {100, 150, 9000, 600s},
        {100, 150, 54000, 3600s},  {100, 75, 3, 400ms},      {166, 125, 1000, 132800ms},
        {100, 200, 7, 350ms},      {100, 100, 36000, 3600s}, {33, 150, 100, 2200ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ms) + " ms at " + std::to_string(c.percent) + " %, " + std::to_string(c.n));
        const WallFraction wall = WallPeriod(c.ms, c.percent);
        const MediaTimer::Period period{wall.micros, wall.divisor};
        EXPECT_EQ(period.times(c.n), c.expected);
    }
}

// The timer thread keeps that schedule: after a restart at t0 the n-th
// callback is due at t0 + n periods. A restart in the past has the timer
// call back at once for the periods already due, each due time read inside
// its callback.
TEST(MediaTimer, ScheduleCountsPeriodsFromItsRestart)
{
    const WallFraction wall = WallPeriod(100, 150);
    const MediaTimer::Period period{wall.micros, wall.divisor};
    std::atomic<MediaTimer::TimerId> id{0};
    std::mutex seenMutex;
    std::vector<std::chrono::steady_clock::time_point> seen;
    id = MediaTimer::create(3600 * 1000, [&] {
        const auto due = MediaTimer::dueAt(id.load());
        std::lock_guard lock(seenMutex);
        if (due)
            seen.push_back(*due);
    });
    ASSERT_NE(id.load(), 0u);
    EXPECT_FALSE(MediaTimer::restart(id.load(), std::chrono::steady_clock::now(), MediaTimer::Period{999, 1}));
    const auto t0 = std::chrono::steady_clock::now() - period.times(8);
    ASSERT_TRUE(MediaTimer::restart(id.load(), t0, period));
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard lock(seenMutex);
        return seen.size() >= 6;
    }));
    MediaTimer::kill(id.load());
    std::lock_guard lock(seenMutex);
    for (std::size_t k = 0; k < 6; ++k)
        EXPECT_EQ(seen[k], t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    period.times(static_cast<int64_t>(k) + 1)))
            << k;
}

TEST(MediaTimer, CapabilityAndResolutionStandInsCanBeMadeToFail)
{
    EXPECT_TRUE(MediaTimer::getDevCaps());
    MediaTimer::setCapsFailureForTests(true);
    EXPECT_FALSE(MediaTimer::getDevCaps());
    MediaTimer::setCapsFailureForTests(false);

    EXPECT_EQ(MediaTimer::beginPeriod(1), 0);
    EXPECT_EQ(MediaTimer::endPeriod(1), 0);
    // Ending a period that was never begun is the error the close reports.
    EXPECT_EQ(MediaTimer::endPeriod(1), MediaTimer::kNoCanDo);
    MediaTimer::setPeriodFailureForTests(true);
    EXPECT_EQ(MediaTimer::beginPeriod(1), MediaTimer::kNoCanDo);
    MediaTimer::setPeriodFailureForTests(false);
}

} // namespace
