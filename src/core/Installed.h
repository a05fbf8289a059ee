#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace quorvel {

// One process-wide implementation of an interface, installed at start-up (or by a test) and read from any thread.
template <class T>
class Installed {
public:
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    // The installed one; when none is, `makeDefault()` builds one and it stays installed.
    template <class F>
    std::shared_ptr<T> getOrInstall(F&& makeDefault) {
        std::lock_guard lock(mutex_);
        if (!value_) value_ = std::forward<F>(makeDefault)();
        return value_;
    }

    // Installs `value` and returns the one it replaces.
    std::shared_ptr<T> set(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        std::swap(value_, value);
        return value;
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
