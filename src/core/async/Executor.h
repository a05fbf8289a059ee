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

namespace detail {
class WorkQueue;
}

// What stop() does with work that has not started yet.
enum class PendingWork {
    run,   // runs every posted function that is due (and what they post), drops timers not yet due
    drop,  // drops everything not yet started; the function running now finishes
};

// A fixed set of threads sharing one queue and one timer list (the background pool).
class ThreadPoolExecutor final : public Executor {
public:
    explicit ThreadPoolExecutor(unsigned threads);
    ~ThreadPoolExecutor() override;  // stop(PendingWork::run), then joins

    void post(std::function<void()> fn) override;
    void postAfter(Duration delay, std::function<void()> fn) override;
    // As DedicatedThreadExecutor::stop and join.
    void stop(PendingWork pending);
    void join();

private:
    std::shared_ptr<detail::WorkQueue> queue_;
    std::mutex joinMutex_;
    std::vector<std::thread> threads_;
};

// One thread of its own running posted work in order, and timers (postAfter) at their time on the real clock.
// For a layer whose library wants one thread, or work that must not wait behind the background pool.
// - post/postAfter may be called from any thread. Work posted by one thread runs in the order it was posted;
//   timers due at the same time run in the order they were posted.
// - stop(run): what is already posted and due runs, and so does what that work posts from this thread; timers
//   not yet due are dropped. stop(drop): nothing more starts. Either way, work posted afterwards (postAfter
//   always, post from other threads) is destroyed on the caller's thread without running. Dropped work is
//   destroyed on the thread that called stop(). stop() may be called from any thread, also from the work.
// - join() waits until the thread has ended (after a stop); from the executor's own thread it returns at once.
// - The destructor is stop(PendingWork::run) and join(). Destroyed by its own work, it stops with
//   PendingWork::drop instead and the thread ends when that work returns.
class DedicatedThreadExecutor final : public Executor {
public:
    DedicatedThreadExecutor();
    ~DedicatedThreadExecutor() override;

    void post(std::function<void()> fn) override;
    void postAfter(Duration delay, std::function<void()> fn) override;
    void stop(PendingWork pending);
    void join();
    // True on the executor's thread.
    bool isCurrent() const { return std::this_thread::get_id() == id_; }

private:
    std::shared_ptr<detail::WorkQueue> queue_;
    std::mutex joinMutex_;
    std::thread thread_;
    std::thread::id id_;
};

}  // namespace quorvel
