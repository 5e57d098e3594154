// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/MediaTimer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace MediaTimer {
namespace {

using Clock = std::chrono::steady_clock;

// One entry of the timer table. After every change of schedule due equals origin plus n periods,
// so run() can compare timers by due alone.
struct Timer {
    Period period;
    // The schedule: the n-th callback after origin is due at origin + n periods.
    Clock::time_point origin;
    int64_t n = 0;
    Clock::time_point due;
    // Shared so that run() can hold a reference while it calls without the mutex; kill() may erase
    // the entry meanwhile, and the function must outlive it.
    std::shared_ptr<std::function<void()>> callback;

    // Makes firstDue itself callback number 0. restart() leaves it so, while create() adds next()
    // and so has the first callback one period later.
    void startAt(Clock::time_point firstDue)
    {
        origin = firstDue;
        n = 0;
        due = firstDue;
    }
    void next()
    {
        ++n;
        // Multiplied from origin instead of added to the last due time: with a period of 200000 /
        // 3 microseconds, three steps give exactly 200000000 ns, where three rounded steps of
        // 66666666 ns would lose 2.
        due = origin + std::chrono::duration_cast<Clock::duration>(period.times(n));
    }
};

bool Valid(Period period)
{
    // Tests micros / divisor >= 1000 without dividing, so no fraction is lost: 2999 / 3 is
    // refused, 3000 / 3 accepted. The divisor is checked first because a negative one would turn
    // the comparison round.
    return period.divisor > 0 && period.micros >= 1000 * period.divisor;
}

// The one timer thread. It lives from the first create() to the end of the
// program; its destructor stops and joins it.
class TimerThread {
public:
    static TimerThread& instance()
    {
        static TimerThread thread;
        return thread;
    }

    ~TimerThread()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    TimerId create(Period period, std::function<void()> callback)
    {
        std::lock_guard lock(mutex_);
        // The new thread first blocks on mutex_ in run(), so it sees the table only once this
        // timer is in it.
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
        const TimerId id = nextId_++;
        // Ids skip 0 when the counter wraps, because 0 means "not started" to callers and "no
        // callback running" in running_.
        if (nextId_ == 0)
            nextId_ = 1;
        Timer timer;
        timer.period = period;
        timer.startAt(Clock::now());
        timer.next();
        timer.callback = std::make_shared<std::function<void()>>(std::move(callback));
        timers_[id] = std::move(timer);
        wake_.notify_all();
        return id;
    }

    // Erases the entry first, so that run() cannot pick the timer again, then waits out a callback
    // already under way.
    bool kill(TimerId id, const std::function<void()>& whileWaiting)
    {
        std::unique_lock lock(mutex_);
        if (timers_.erase(id) == 0)
            return false;
        wake_.notify_all();
        // Waiting here would block the timer thread on itself: running_ is cleared only after the
        // callback returns.
        if (std::this_thread::get_id() == thread_.get_id())
            return true; // from a callback: it finishes by itself
        while (running_ == id) {
            if (whileWaiting) {
                // Unlocked, so that run() can take the mutex to clear running_ and whileWaiting
                // may itself call into the timers.
                lock.unlock();
                whileWaiting();
                lock.lock();
                // The 1 ms limit brings whileWaiting round again while the callback still runs; a
                // callback that ends sooner wakes it through done_.
                done_.wait_for(lock, std::chrono::milliseconds(1), [&] { return running_ != id; });
            } else {
                done_.wait(lock, [&] { return running_ != id; });
            }
        }
        return true;
    }

    bool restart(TimerId id, Clock::time_point firstDue, std::optional<Period> period)
    {
        std::lock_guard lock(mutex_);
        const auto timer = timers_.find(id);
        if (timer == timers_.end())
            return false;
        if (period)
            timer->second.period = *period;
        // The new period must be in place before this, and n goes back to 0, so that the following
        // callbacks count in the new period from firstDue.
        timer->second.startAt(firstDue);
        // run() may be asleep until the old due time, which can be later than the new one.
        wake_.notify_all();
        return true;
    }

    std::optional<Clock::time_point> dueAt(TimerId id)
    {
        std::lock_guard lock(mutex_);
        const auto timer = timers_.find(id);
        if (timer == timers_.end())
            return std::nullopt;
        // Read during the timer's own callback this is already the following one, since run()
        // advances the schedule before it calls.
        return timer->second.due;
    }

    void setHeld(bool held)
    {
        std::lock_guard lock(mutex_);
        held_ = held;
        if (!held) {
            const auto now = Clock::now();
            // Every timer starts afresh, one full period from the release; a phase set earlier by
            // restart() is not kept.
            for (auto& [id, timer] : timers_) {
                timer.startAt(now);
                timer.next();
            }
        }
        wake_.notify_all();
    }

private:
    TimerThread() = default;

    // Each round picks the earliest due timer, the lowest id on a tie, and either sleeps or fires
    // it. Every wait is followed by a new scan, because the table, the hold or the stop flag may
    // have changed, and a spurious wake does no harm.
    void run()
    {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            auto next = timers_.end();
            if (!held_) {
                for (auto it = timers_.begin(); it != timers_.end(); ++it)
                    if (next == timers_.end() || it->second.due < next->second.due)
                        next = it;
            }
            if (next == timers_.end()) {
                wake_.wait(lock);
                continue;
            }
            const auto now = Clock::now();
            if (next->second.due > now) {
                // A copy: the timer may be killed, and its entry freed, while we wait.
                const Clock::time_point due = next->second.due;
                wake_.wait_until(lock, due);
                continue;
            }
            Timer& timer = next->second;
            // Advanced before the callback runs, so that a restart() from within the callback is
            // not overwritten afterwards. The reference must not be used once the mutex is
            // released.
            timer.next();
            // After a long stall (a callback waiting for a busy user interface)
            // the missed periods are not fired in a burst.
            if (timer.due + timer.period.times(10) < now) {
                // With a 20 ms period, a next due time up to 200 ms behind is still caught up
                // callback by callback; beyond that the schedule moves to now.
                timer.startAt(now);
                timer.next();
            }
            const TimerId id = next->first;
            const auto callback = timer.callback;
            running_ = id;
            lock.unlock();
            (*callback)();
            lock.lock();
            // Cleared under the mutex, so a kill() testing running_ cannot miss the notification
            // that follows.
            running_ = 0;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::map<TimerId, Timer> timers_;
    std::thread thread_;
    TimerId nextId_ = 1;
    TimerId running_ = 0;
    bool stopping_ = false;
    bool held_ = false;
};

std::atomic<bool> capsFailure{false};
std::atomic<bool> periodFailure{false};
// Only a count: endPeriod() does not match its ms against the one given to beginPeriod().
std::atomic<int> openPeriods{0};

} // namespace

std::chrono::nanoseconds Period::times(int64_t n) const
{
    // Multiplied before dividing, so only the final result is rounded. A divisor of 0 or less
    // gives 0 instead of a division by zero.
    return std::chrono::nanoseconds(divisor > 0 ? n * micros * 1000 / divisor : 0);
}

TimerId create(int periodMs, std::function<void()> callback)
{
    // Widened before the multiplication, which would overflow a 32-bit int from about 2.1 million
    // ms.
    return create(Period{int64_t{periodMs} * 1000, 1}, std::move(callback));
}

TimerId create(Period period, std::function<void()> callback)
{
    if (!Valid(period) || !callback)
        return 0;
    return TimerThread::instance().create(period, std::move(callback));
}

bool kill(TimerId id, const std::function<void()>& whileWaiting)
{
    if (id == 0)
        return false;
    return TimerThread::instance().kill(id, whileWaiting);
}

bool restart(TimerId id, std::chrono::steady_clock::time_point firstDue)
{
    if (id == 0)
        return false;
    return TimerThread::instance().restart(id, firstDue, std::nullopt);
}

bool restart(TimerId id, std::chrono::steady_clock::time_point firstDue, Period period)
{
    if (id == 0 || !Valid(period))
        return false;
    return TimerThread::instance().restart(id, firstDue, period);
}

std::optional<std::chrono::steady_clock::time_point> dueAt(TimerId id)
{
    if (id == 0)
        return std::nullopt;
    return TimerThread::instance().dueAt(id);
}

bool getDevCaps()
{
    return !capsFailure.load();
}

int beginPeriod(int ms)
{
    if (periodFailure.load() || ms < 1)
        return kNoCanDo;
    openPeriods.fetch_add(1);
    return 0;
}

int endPeriod(int ms)
{
    if (ms < 1)
        return kNoCanDo;
    int open = openPeriods.load();
    while (open > 0) {
        // A failed exchange reloads open, so the loop tests the current count again and never
        // takes it below zero.
        if (openPeriods.compare_exchange_weak(open, open - 1))
            return 0;
    }
    return kNoCanDo;
}

void setCapsFailureForTests(bool fail)
{
    capsFailure.store(fail);
}

void setPeriodFailureForTests(bool fail)
{
    periodFailure.store(fail);
}

void setHeldForTests(bool held)
{
    TimerThread::instance().setHeld(held);
}

} // namespace MediaTimer
