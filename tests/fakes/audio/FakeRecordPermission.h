#pragma once

#include <atomic>

#include "audio/RecordPermission.h"

namespace quorvel {

// The microphone permission as the test sets it: asking counts the request and records the user's
// answer. Atomic, so a capture may ask from another thread than the one the test sets it on.
class FakeRecordPermission final : public RecordPermission {
public:
    explicit FakeRecordPermission(bool granted = true)
        : current(granted ? RecordPermissionStatus::granted : RecordPermissionStatus::denied),
          grantWhenAsked(granted) {}

    RecordPermissionStatus status() override { return current; }
    Task<bool> request() override {
        ++requests;
        const bool granted = grantWhenAsked;
        current = granted ? RecordPermissionStatus::granted : RecordPermissionStatus::denied;
        co_return granted;
    }

    std::atomic<RecordPermissionStatus> current;
    std::atomic<bool> grantWhenAsked;
    std::atomic<int> requests{0};
};

}  // namespace quorvel
