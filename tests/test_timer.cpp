// SPDX-License-Identifier: GPL-3.0-or-later
// The timer thread: ids, kill, serialised callbacks, the capability stand-ins.
#include "platform/MediaTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
