#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

struct RunningApplication {
    int32_t pid = 0;
    // Names the application is known by: X11 class and instance, process and executable name.
    std::vector<std::string> identities;
    bool isActive = false;
};

// The desktop's applications as dictation needs them. Safe to use from any thread.
class Workspace {
public:
    virtual ~Workspace() = default;
    virtual std::optional<int32_t> frontmostApplicationPID() = 0;
    // The running application with that process id; none when there is no such process.
    virtual std::optional<RunningApplication> runningApplication(int32_t pid) = 0;
};

std::shared_ptr<Workspace> workspace();
std::shared_ptr<Workspace> setWorkspace(std::shared_ptr<Workspace> implementation);
std::optional<int32_t> frontmostApplicationPID();

}  // namespace quorvel
