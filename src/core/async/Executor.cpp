#include "core/async/Executor.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/async/MainExecutorCheck.h"
#include "core/async/ScopedBackgroundExecutor.h"

namespace quorvel {

namespace {

thread_local Executor* tlsCurrent = nullptr;
std::atomic<Executor*> installedMain{nullptr};
std::atomic<Executor*> installedBackground{nullptr};

Executor& defaultMain() {
    static ThreadPoolExecutor executor(1);
    return executor;
}

void runGuarded(Executor* owner, std::function<void()>& fn) {
    CurrentExecutorScope scope(owner);
    fn();
}

}  // namespace

Executor& mainExecutor() {
    Executor* e = installedMain.load();
    return e ? *e : defaultMain();
}

Executor* setMainExecutor(Executor* executor) { return installedMain.exchange(executor); }

Executor& backgroundExecutor() {
    if (Executor* e = installedBackground.load()) return *e;
    static ThreadPoolExecutor pool(std::max(2u, std::thread::hardware_concurrency()));
    return pool;
}

Executor* setBackgroundExecutor(Executor* executor) { return installedBackground.exchange(executor); }

void checkOnMainExecutor(const char* function) {
    if (currentExecutor() == &mainExecutor()) return;
    std::fprintf(stderr, "%s must run on the main executor\n", function);
    std::abort();
}

Executor* currentExecutor() { return tlsCurrent; }

CurrentExecutorScope::CurrentExecutorScope(Executor* executor) : previous_(tlsCurrent) { tlsCurrent = executor; }
CurrentExecutorScope::~CurrentExecutorScope() { tlsCurrent = previous_; }

// ThreadPoolExecutor

ThreadPoolExecutor::ThreadPoolExecutor(unsigned threads) {
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

ThreadPoolExecutor::~ThreadPoolExecutor() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void ThreadPoolExecutor::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(fn));
    }
    wake_.notify_one();
}

void ThreadPoolExecutor::postAfter(Duration delay, std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        timers_.emplace(Clock::now() + delay, std::move(fn));
    }
    wake_.notify_all();
}

void ThreadPoolExecutor::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        auto now = Clock::now();
        while (!timers_.empty() && timers_.begin()->first <= now) {
            ready_.push_back(std::move(timers_.begin()->second));
            timers_.erase(timers_.begin());
        }
        if (!ready_.empty()) {
            auto fn = std::move(ready_.front());
            ready_.pop_front();
            lock.unlock();
            runGuarded(this, fn);
            fn = nullptr;  // destroy captures outside the lock
            lock.lock();
            continue;
        }
        if (stopping_) return;
        if (timers_.empty())
            wake_.wait(lock);
        else {
            TimePoint due = timers_.begin()->first;  // the node may go while we wait
            wake_.wait_until(lock, due);
        }
    }
}

}  // namespace quorvel
