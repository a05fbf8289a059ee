#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace quorvel {

// One platform implementation installed at start-up (fakes in tests) and read from any thread.
template <class T>
class Installed {
public:
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    std::shared_ptr<T> set(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::move(value));
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

// The one slot for implementations of T.
template <class T>
Installed<T>& installed() {
    static Installed<T> slot;
    return slot;
}

}  // namespace quorvel
