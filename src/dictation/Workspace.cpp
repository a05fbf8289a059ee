#include "dictation/Workspace.h"

#include "core/Installed.h"

namespace quorvel {

std::shared_ptr<Workspace> workspace() { return installed<Workspace>().get(); }

std::shared_ptr<Workspace> setWorkspace(std::shared_ptr<Workspace> implementation) {
    return installed<Workspace>().set(std::move(implementation));
}

std::optional<int32_t> frontmostApplicationPID() {
    auto ws = workspace();
    return ws ? ws->frontmostApplicationPID() : std::nullopt;
}

}  // namespace quorvel
