#pragma once

#include "core/async/Executor.h"

namespace quorvel {

// Installs `executor` as the one backgroundExecutor() returns (and onBackground runs on) and returns the previous
// one (nullptr: the built-in pool). Tests put a ManualExecutor there to run background work when they choose.
Executor* setBackgroundExecutor(Executor* executor);

class ScopedBackgroundExecutor {
public:
    explicit ScopedBackgroundExecutor(Executor& executor) : previous_(setBackgroundExecutor(&executor)) {}
    ~ScopedBackgroundExecutor() { setBackgroundExecutor(previous_); }
    ScopedBackgroundExecutor(const ScopedBackgroundExecutor&) = delete;
    ScopedBackgroundExecutor& operator=(const ScopedBackgroundExecutor&) = delete;

private:
    Executor* previous_;
};

}  // namespace quorvel
