#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Notifications.h"

namespace quorvel {

// Records every notification; can be told to fail.
class FakeNotifier final : public Notifier {
public:
    void add(const NotificationRequest& request) override {
        std::lock_guard lock(mutex_);
        if (unavailable) throw NotificationServiceUnavailable("The name org.freedesktop.Notifications has no owner");
        if (!failWith.empty()) throw NotificationError(failWith);
        posted_.push_back(request);
    }
    bool requestAuthorization() override {
        if (unavailable) throw NotificationServiceUnavailable("The name org.freedesktop.Notifications has no owner");
        if (!failWith.empty()) throw NotificationError(failWith);
        return grant;
    }
    std::vector<NotificationRequest> posted() const {
        std::lock_guard lock(mutex_);
        return posted_;
    }

    std::string failWith;
    bool unavailable = false;  // no notification service runs
    bool grant = true;

private:
    mutable std::mutex mutex_;
    std::vector<NotificationRequest> posted_;
};

// Installs a FakeNotifier for a test's lifetime.
struct ScopedFakeNotifier {
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    ScopedFakeNotifier() { setNotifier(notifier); }
    ~ScopedFakeNotifier() { setNotifier(nullptr); }
    FakeNotifier* operator->() const { return notifier.get(); }
};

}  // namespace quorvel
