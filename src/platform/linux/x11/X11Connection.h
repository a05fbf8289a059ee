#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// One private Xlib connection, used under its own lock. X errors on it (a window that vanished
// between two requests) are recorded instead of ending the process.
// The lowest keycode with no symbols at all: kept blank for a key press that means nothing to
// any application (the global shortcuts send it), so the typing layer never binds it. 0: none.
// Callers hold the connection's lock.
KeyCode blankKeycode(Display* display);

class X11Connection {
public:
    // Null when no X display can be opened.
    static std::unique_ptr<X11Connection> open(const char* displayName = nullptr);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    Display* display() const { return display_; }
    std::mutex& mutex() { return mutex_; }

    // Callers hold mutex() for all of these.
    Atom atom(const char* name);
    // Syncs, then reports (and clears) whether an X error arrived since the last call.
    bool hadError();
    std::optional<Window> windowProperty(Window w, const char* name);
    std::optional<unsigned long> cardinalProperty(Window w, const char* name);
    std::vector<Window> windowListProperty(Window w, const char* name);
    // WM_CLASS: instance then class.
    std::vector<std::string> windowClass(Window w);

private:
    explicit X11Connection(Display* display) : display_(display) {}
    Display* display_;
    std::mutex mutex_;
};

}  // namespace quorvel
