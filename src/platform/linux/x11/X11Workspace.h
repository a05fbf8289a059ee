#pragma once

#include <memory>

#include "dictation/Workspace.h"
#include "platform/linux/x11/X11Connection.h"

namespace quorvel {

// The frontmost application from the window manager's _NET_ACTIVE_WINDOW and its _NET_WM_PID;
// without a (live) window manager, from the window that has the input focus.
class X11Workspace final : public Workspace {
public:
    static std::shared_ptr<X11Workspace> open(const char* displayName = nullptr);

    std::optional<int32_t> frontmostApplicationPID() override;
    std::optional<RunningApplication> runningApplication(int32_t pid) override;

private:
    explicit X11Workspace(std::unique_ptr<X11Connection> c) : x_(std::move(c)) {}
    std::optional<int32_t> frontmostLocked();
    std::optional<int32_t> pidOf(Window w);
    std::optional<int32_t> focusWindowPID();
    bool windowManagerAlive();

    std::unique_ptr<X11Connection> x_;
};

}  // namespace quorvel
