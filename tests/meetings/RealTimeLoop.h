#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "core/async/Executor.h"

namespace quorvel::testing {

// A main executor on real time, run by the test's own thread: the level meter ticks and the
// pipelines keep step with the wall clock as in the application.
class RealTimeLoop final : public Executor {
public:
    void post(std::function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            ready_.push_back(std::move(fn));
        }
        wake_.notify_all();
    }
    void postAfter(Duration delay, std::function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            timers_.emplace(Clock::now() + delay, std::move(fn));
        }
        wake_.notify_all();
    }

    // Runs work as it comes until `done()` holds or `timeout` passes; returns done().
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        CurrentExecutorScope scope(this);
        const auto deadline = Clock::now() + timeout;
        while (!done()) {
            std::function<void()> next;
            {
                std::unique_lock lock(mutex_);
                auto due = [&] {
                    return !ready_.empty() || (!timers_.empty() && timers_.begin()->first <= Clock::now());
                };
                auto until = std::min(deadline, Clock::now() + std::chrono::milliseconds(20));
                if (!timers_.empty()) until = std::min(until, timers_.begin()->first);
                wake_.wait_until(lock, until, due);
                if (!ready_.empty()) {
                    next = std::move(ready_.front());
                    ready_.pop_front();
                } else if (!timers_.empty() && timers_.begin()->first <= Clock::now()) {
                    next = std::move(timers_.begin()->second);
                    timers_.erase(timers_.begin());
                }
            }
            if (next) next();
            if (Clock::now() >= deadline) return done();
        }
        return true;
    }
    // Lets time pass while serving work.
    void runFor(std::chrono::milliseconds duration) {
        runUntil([] { return false; }, duration);
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> ready_;
    std::multimap<TimePoint, std::function<void()>> timers_;
};

}  // namespace quorvel::testing
