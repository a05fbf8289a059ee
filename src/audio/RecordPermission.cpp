#include "audio/RecordPermission.h"

#include <mutex>

namespace quorvel {
namespace {

class AlwaysGranted final : public RecordPermission {
public:
    RecordPermissionStatus status() override { return RecordPermissionStatus::granted; }
    Task<bool> request() override { co_return true; }
};

std::mutex permissionMutex;
std::shared_ptr<RecordPermission>& installedPermission() {
    static std::shared_ptr<RecordPermission> permission;
    return permission;
}

}  // namespace

void setRecordPermission(std::shared_ptr<RecordPermission> permission) {
    std::lock_guard lock(permissionMutex);
    installedPermission() = std::move(permission);
}

std::shared_ptr<RecordPermission> currentRecordPermission() {
    std::lock_guard lock(permissionMutex);
    if (!installedPermission()) installedPermission() = std::make_shared<AlwaysGranted>();
    return installedPermission();
}

}  // namespace quorvel
