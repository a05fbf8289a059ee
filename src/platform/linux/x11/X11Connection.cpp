#include "platform/linux/x11/X11Connection.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>

namespace quorvel {
namespace {

// Xlib has one error handler per process: ours records errors of our connections and passes
// everyone else's on to the handler that was there before.
struct ErrorRouting {
    std::mutex mutex;
    std::vector<Display*> ours;
    std::vector<Display*> failed;
    XErrorHandler previous = nullptr;
    bool installed = false;
};

ErrorRouting& routing() {
    static ErrorRouting r;
    return r;
}

int onXError(Display* display, XErrorEvent* event) {
    ErrorRouting& r = routing();
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(r.mutex);
        if (std::find(r.ours.begin(), r.ours.end(), display) != r.ours.end()) {
            if (std::find(r.failed.begin(), r.failed.end(), display) == r.failed.end()) r.failed.push_back(display);
            return 0;
        }
        previous = r.previous;
    }
    return previous ? previous(display, event) : 0;
}

}  // namespace

std::unique_ptr<X11Connection> X11Connection::open(const char* displayName) {
    Display* display = XOpenDisplay(displayName);
    if (!display) return nullptr;
    ErrorRouting& r = routing();
    {
        std::lock_guard lock(r.mutex);
        r.ours.push_back(display);
        if (!r.installed) {
            r.installed = true;
            r.previous = XSetErrorHandler(onXError);
        }
    }
    return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::~X11Connection() {
    XCloseDisplay(display_);
    ErrorRouting& r = routing();
    std::lock_guard lock(r.mutex);
    r.ours.erase(std::remove(r.ours.begin(), r.ours.end(), display_), r.ours.end());
    r.failed.erase(std::remove(r.failed.begin(), r.failed.end(), display_), r.failed.end());
}

KeyCode blankKeycode(Display* display) {
    int minCode = 8, maxCode = 255, per = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &per);
    if (!map) return 0;
    KeyCode found = 0;
    for (int code = minCode; code <= maxCode && found == 0; ++code) {
        bool empty = true;
        for (int i = 0; i < per; ++i) empty = empty && map[(code - minCode) * per + i] == NoSymbol;
        if (empty) found = static_cast<KeyCode>(code);
    }
    XFree(map);
    return found;
}

Atom X11Connection::atom(const char* name) { return XInternAtom(display_, name, False); }

bool X11Connection::hadError() {
    XSync(display_, False);
    ErrorRouting& r = routing();
    std::lock_guard lock(r.mutex);
    auto it = std::find(r.failed.begin(), r.failed.end(), display_);
    if (it == r.failed.end()) return false;
    r.failed.erase(it);
    return true;
}

namespace {

// Reads up to `count` 32-bit items of a property; empty on any failure.
std::vector<unsigned long> readLongs(X11Connection& c, Window w, const char* name, Atom type, long count) {
    Atom actualType = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    const int status = XGetWindowProperty(c.display(), w, c.atom(name), 0, count, False, type, &actualType, &format,
                                          &items, &after, &data);
    const bool failed = c.hadError();
    if (status == Success && !failed && data && format == 32 && actualType == type) {
        auto* values = reinterpret_cast<unsigned long*>(data);  // Xlib hands 32-bit items out as longs
        out.assign(values, values + items);
    }
    if (data) XFree(data);
    return out;
}

}  // namespace

std::optional<Window> X11Connection::windowProperty(Window w, const char* name) {
    auto values = readLongs(*this, w, name, XA_WINDOW, 1);
    if (values.empty() || values[0] == None) return std::nullopt;
    return static_cast<Window>(values[0]);
}

std::optional<unsigned long> X11Connection::cardinalProperty(Window w, const char* name) {
    auto values = readLongs(*this, w, name, XA_CARDINAL, 1);
    if (values.empty()) return std::nullopt;
    return values[0];
}

std::vector<Window> X11Connection::windowListProperty(Window w, const char* name) {
    auto values = readLongs(*this, w, name, XA_WINDOW, 4096);
    return {values.begin(), values.end()};
}

std::vector<std::string> X11Connection::windowClass(Window w) {
    XClassHint hint{};
    std::vector<std::string> out;
    const Status ok = XGetClassHint(display_, w, &hint);
    const bool failed = hadError();
    if (ok && !failed) {
        if (hint.res_name) out.emplace_back(hint.res_name);
        if (hint.res_class) out.emplace_back(hint.res_class);
    }
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return out;
}

}  // namespace quorvel
