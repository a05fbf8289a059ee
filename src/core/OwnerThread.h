#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace quorvel {

// For an object of the main executor's thread that observes something changed from any thread. Settings
// observers run on the writer's thread after the store's lock is released, so one may run just after the
// object unsubscribed and was destroyed. A callback wrapped here runs on the thread that made the guard (at once
// when called there, otherwise posted to the main executor) and only while the guard lives; on another thread it
// touches nothing but the guard's token.
class OwnerThreadGuard {
public:
    OwnerThreadGuard() = default;
    OwnerThreadGuard(const OwnerThreadGuard&) = delete;
    OwnerThreadGuard& operator=(const OwnerThreadGuard&) = delete;

    std::function<void()> whileAlive(std::function<void()> fn) const;

private:
    std::thread::id owner_ = std::this_thread::get_id();
    // Destroyed on the owner's thread, so there its expiry is a sound test.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace quorvel
