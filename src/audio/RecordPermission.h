#pragma once

#include <memory>

#include "core/async/Task.h"

namespace quorvel {

enum class RecordPermissionStatus { undetermined, denied, granted };

// The system's decision on microphone recording. A plain Linux desktop has no such
// permission, so the built-in one always grants; sandboxes and tests install their own.
class RecordPermission {
public:
    virtual ~RecordPermission() = default;
    virtual RecordPermissionStatus status() = 0;
    // Asks the user; true when recording is allowed.
    virtual Task<bool> request() = 0;
};

// nullptr restores the built-in one.
void setRecordPermission(std::shared_ptr<RecordPermission> permission);
std::shared_ptr<RecordPermission> currentRecordPermission();

}  // namespace quorvel
