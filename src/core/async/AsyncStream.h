#pragma once

#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/async/Task.h"

namespace quorvel {

// An unbounded stream: any number of producers on any thread, one consumer task.
// Copies share the same stream. next() gives nullopt once the stream is finished and drained,
// or when the consuming task is cancelled (which ends the stream for good).
template <class T>
class AsyncStream {
    struct State {
        std::mutex mutex;
        std::deque<T> items;
        bool finished = false;
        std::coroutine_handle<> waiter;
        Executor* waiterExecutor = nullptr;
        std::function<void()> onTermination;

        // Takes the waiter out under the lock; returns the wake-up to run after unlocking.
        std::function<void()> takeWaiter() {
            if (!waiter) return {};
            auto h = waiter;
            auto exec = waiterExecutor;
            waiter = nullptr;
            return [h, exec] { exec->post([h] { h.resume(); }); };
        }

        void terminate() {
            std::function<void()> wake, done;
            {
                std::lock_guard lock(mutex);
                if (finished && !onTermination && !waiter) return;
                finished = true;
                wake = takeWaiter();
                done = std::move(onTermination);
                onTermination = nullptr;
            }
            if (wake) wake();
            if (done) done();
        }
    };

public:
    AsyncStream() : state_(std::make_shared<State>()) {}

    // Adds a value; false when the stream has already ended (the value is dropped).
    bool yield(T value) const {
        std::function<void()> wake;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->finished) return false;
            state_->items.push_back(std::move(value));
            wake = state_->takeWaiter();
        }
        if (wake) wake();
        return true;
    }

    // Ends the stream; the consumer still receives what was yielded before.
    void finish() const { state_->terminate(); }

    bool isFinished() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }

    // Called once when the stream finishes or its consumer is cancelled.
    void setOnTermination(std::function<void()> fn) const {
        std::lock_guard lock(state_->mutex);
        state_->onTermination = std::move(fn);
    }

    struct NextAwaiter {
        std::shared_ptr<State> state;
        std::shared_ptr<detail::TaskContext> context;
        std::uint64_t cancelToken = 0;

        bool await_ready() {
            std::lock_guard lock(state->mutex);
            return !state->items.empty() || state->finished;
        }
        bool await_suspend(std::coroutine_handle<> h, detail::PromiseBase& p) {
            context = p.context;
            if (context->isCancelled()) return false;
            auto s = state;
            cancelToken = context->addOnCancel([s] {
                std::function<void()> wake;
                {
                    std::lock_guard lock(s->mutex);
                    wake = s->takeWaiter();
                }
                if (wake) wake();
            });
            std::lock_guard lock(state->mutex);
            if (!state->items.empty() || state->finished || context->isCancelled()) return false;
            state->waiter = h;
            state->waiterExecutor = p.executor;
            return true;
        }
        std::optional<T> await_resume() {
            if (context) {
                context->removeOnCancel(cancelToken);
                if (context->isCancelled()) {
                    state->terminate();
                    return std::nullopt;
                }
            }
            std::lock_guard lock(state->mutex);
            if (state->items.empty()) return std::nullopt;
            T value = std::move(state->items.front());
            state->items.pop_front();
            return value;
        }
    };

    NextAwaiter next() const { return NextAwaiter{state_, nullptr, 0}; }

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvel
