#include "dictation/Workspace.h"

#include "dictation/Installed.h"

namespace quorvel {
namespace {

Installed<Workspace>& installed() {
    static Installed<Workspace> value;
    return value;
}

}  // namespace

std::shared_ptr<Workspace> workspace() { return installed().get(); }

std::shared_ptr<Workspace> setWorkspace(std::shared_ptr<Workspace> implementation) {
    return installed().set(std::move(implementation));
}

std::optional<int32_t> frontmostApplicationPID() {
    auto ws = workspace();
    return ws ? ws->frontmostApplicationPID() : std::nullopt;
}

}  // namespace quorvel
