#include "audio/RecordPermission.h"

#include "core/Installed.h"

namespace quorvel {
namespace {

class AlwaysGranted final : public RecordPermission {
public:
    RecordPermissionStatus status() override { return RecordPermissionStatus::granted; }
    Task<bool> request() override { co_return true; }
};

}  // namespace

void setRecordPermission(std::shared_ptr<RecordPermission> permission) {
    installed<RecordPermission>().set(std::move(permission));
}

std::shared_ptr<RecordPermission> currentRecordPermission() {
    return installed<RecordPermission>().getOrInstall([] { return std::make_shared<AlwaysGranted>(); });
}

}  // namespace quorvel
