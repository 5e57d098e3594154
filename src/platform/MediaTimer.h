// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

// Periodic timers served by one timer thread, as the multimedia timers the
// player was written for: every callback runs on that thread, one after the
// other, never two at once. The schedule is absolute on the steady clock:
// the n-th callback after a (re)start is due n periods after it, so neither a
// late callback nor a period that is no whole number of microseconds (100 ms
// at 1.5 ×) shifts the following ones.
namespace MediaTimer {

using TimerId = uint32_t;
inline constexpr int kNoCanDo = 97; // the answer when a resolution cannot be had

// A period of micros / divisor microseconds, an exact fraction.
struct Period {
    int64_t micros = 0;
    int64_t divisor = 1;
    // n periods, rounded down to the nanosecond (never a sum of rounded periods).
    std::chrono::nanoseconds times(int64_t n) const;
};

// Starts a periodic timer. 0 when it cannot be started (period below 1 ms,
// no callback).
TimerId create(int periodMs, std::function<void()> callback);
TimerId create(Period period, std::function<void()> callback);

// Stops a timer. Does not return while that timer's callback is running,
// unless called from the callback itself; whileWaiting runs repeatedly during
// such a wait (the player pumps its messages there, because the callback may
// be waiting for the user-interface thread). False for an unknown id.
bool kill(TimerId id, const std::function<void()>& whileWaiting = {});

// Moves a timer's schedule: its next callback is due at firstDue (at once
// when that has passed), the following ones every period from there. The
// player starts its frame timer this way together with the sound. False for
// an unknown id.
bool restart(TimerId id, std::chrono::steady_clock::time_point firstDue);
// The same with a new period (below 1 ms: refused, nothing changes).
bool restart(TimerId id, std::chrono::steady_clock::time_point firstDue, Period period);
// When the timer's next callback is due; nullopt for an unknown id.
std::optional<std::chrono::steady_clock::time_point> dueAt(TimerId id);

// The capability query and the resolution requests. They succeed unless a
// test has made them fail. endPeriod answers kNoCanDo when no period is open.
bool getDevCaps();
int beginPeriod(int ms);
int endPeriod(int ms);

// Test hooks: make the queries fail, and hold every timer (no callback runs
// while held; the schedule resumes afterwards without a burst).
void setCapsFailureForTests(bool fail);
void setPeriodFailureForTests(bool fail);
void setHeldForTests(bool held);

} // namespace MediaTimer
