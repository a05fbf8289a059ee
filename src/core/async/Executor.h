#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// Runs posted work. Tasks bind to the executor they start on and resume there.
class Executor {
public:
    virtual ~Executor() = default;
    virtual void post(std::function<void()> fn) = 0;
    virtual void postAfter(Duration delay, std::function<void()> fn) = 0;
    // The executor's clock: real time, or virtual time in tests.
    virtual TimePoint now() const { return Clock::now(); }
};

// The executor of the user interface thread (Qt's loop in the app, a ManualExecutor in tests).
// Until one is installed, a private single-thread executor serves.
Executor& mainExecutor();
// Installs `executor` as the main executor and returns the previous one (nullptr: the default).
Executor* setMainExecutor(Executor* executor);

// The shared worker pool for blocking or heavy work.
Executor& backgroundExecutor();

// The executor whose work runs on this thread right now, or nullptr.
Executor* currentExecutor();

// Marks the current thread as running work of `executor` for the scope's lifetime.
class CurrentExecutorScope {
public:
    explicit CurrentExecutorScope(Executor* executor);
    ~CurrentExecutorScope();
    CurrentExecutorScope(const CurrentExecutorScope&) = delete;
    CurrentExecutorScope& operator=(const CurrentExecutorScope&) = delete;

private:
    Executor* previous_;
};

// Installs an executor as the main one for a scope (tests).
class ScopedMainExecutor {
public:
    explicit ScopedMainExecutor(Executor& executor) : previous_(setMainExecutor(&executor)) {}
    ~ScopedMainExecutor() { setMainExecutor(previous_); }
    ScopedMainExecutor(const ScopedMainExecutor&) = delete;
    ScopedMainExecutor& operator=(const ScopedMainExecutor&) = delete;

private:
    Executor* previous_;
};

// A fixed set of threads sharing one queue and one timer list.
class ThreadPoolExecutor final : public Executor {
public:
    explicit ThreadPoolExecutor(unsigned threads);
    ~ThreadPoolExecutor() override;  // finishes queued work that is due, drops later timers

    void post(std::function<void()> fn) override;
    void postAfter(Duration delay, std::function<void()> fn) override;

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> ready_;
    std::multimap<TimePoint, std::function<void()>> timers_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace quorvel
