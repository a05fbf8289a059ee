#include "platform/linux/x11/X11Workspace.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorvel {

std::shared_ptr<X11Workspace> X11Workspace::open(const char* displayName) {
    auto c = X11Connection::open(displayName);
    if (!c) return nullptr;
    return std::shared_ptr<X11Workspace>(new X11Workspace(std::move(c)));
}

std::optional<int32_t> X11Workspace::pidOf(Window w) {
    auto pid = x_->cardinalProperty(w, "_NET_WM_PID");
    if (!pid || *pid == 0) return std::nullopt;
    return static_cast<int32_t>(*pid);
}

bool X11Workspace::windowManagerAlive() {
    // A window manager that exited leaves its check window id behind on the root.
    Window root = DefaultRootWindow(x_->display());
    auto check = x_->windowProperty(root, "_NET_SUPPORTING_WM_CHECK");
    if (!check) return false;
    auto self = x_->windowProperty(*check, "_NET_SUPPORTING_WM_CHECK");
    return self && *self == *check;
}

std::optional<int32_t> X11Workspace::focusWindowPID() {
    Display* d = x_->display();
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (x_->hadError() || focus == None || focus == PointerRoot) return std::nullopt;
    // Toolkits focus an inner window: walk up to the first one that names its process.
    for (Window w = focus; w != None;) {
        if (auto pid = pidOf(w)) return pid;
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        const Status ok = XQueryTree(d, w, &root, &parent, &children, &count);
        if (children) XFree(children);
        if (!ok || x_->hadError() || parent == root) break;
        w = parent;
    }
    return std::nullopt;
}

std::optional<int32_t> X11Workspace::frontmostLocked() {
    if (windowManagerAlive()) {
        auto active = x_->windowProperty(DefaultRootWindow(x_->display()), "_NET_ACTIVE_WINDOW");
        if (!active) return std::nullopt;
        return pidOf(*active);
    }
    return focusWindowPID();
}

std::optional<int32_t> X11Workspace::frontmostApplicationPID() {
    std::lock_guard lock(x_->mutex());
    return frontmostLocked();
}

namespace {

bool processExists(int32_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

std::optional<RunningApplication> X11Workspace::runningApplication(int32_t pid) {
    if (!processExists(pid)) return std::nullopt;
    RunningApplication app;
    app.pid = pid;
    const std::string proc = "/proc/" + std::to_string(pid);
    if (auto comm = firstLine(proc + "/comm"); !comm.empty()) app.identities.push_back(comm);
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(proc + "/exe", ec);
    if (!ec && !exe.filename().empty()) app.identities.push_back(exe.filename().string());

    std::lock_guard lock(x_->mutex());
    const auto front = frontmostLocked();
    app.isActive = front && *front == pid;
    Window root = DefaultRootWindow(x_->display());
    std::vector<Window> windows = x_->windowListProperty(root, "_NET_CLIENT_LIST");
    if (auto active = x_->windowProperty(root, "_NET_ACTIVE_WINDOW")) windows.push_back(*active);
    for (Window w : windows) {
        if (pidOf(w) != pid) continue;
        for (auto& name : x_->windowClass(w)) app.identities.push_back(std::move(name));
    }
    return app;
}

}  // namespace quorvel
