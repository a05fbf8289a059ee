#include "platform/linux/x11/X11ShortcutGrabber.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "core/Logger.h"

namespace quorvel {
namespace {

Logger& grabLog() {
    static Logger log("Shortcuts");
    return log;
}

KeySym keysymFor(const std::string& key) {
    static const std::pair<const char*, KeySym> named[] = {
        {"Space", XK_space},    {"Tab", XK_Tab},     {"Backspace", XK_BackSpace}, {"Return", XK_Return},
        {"Enter", XK_KP_Enter}, {"Esc", XK_Escape},  {"Ins", XK_Insert},          {"Del", XK_Delete},
        {"Pause", XK_Pause},    {"Print", XK_Print}, {"Home", XK_Home},           {"End", XK_End},
        {"Left", XK_Left},      {"Up", XK_Up},       {"Right", XK_Right},         {"Down", XK_Down},
        {"PgUp", XK_Prior},     {"PgDown", XK_Next}, {"Menu", XK_Menu},
    };
    for (const auto& [name, sym] : named) {
        if (key == name) return sym;
    }
    if (key.size() >= 2 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1]))) {
        const int n = std::atoi(key.c_str() + 1);
        if (n >= 1 && n <= 35) return XK_F1 + static_cast<KeySym>(n - 1);
    }
    // Printable ASCII keysyms are the characters themselves; letters are grabbed by their
    // lower-case symbol, the key's first level.
    if (key.size() == 1) return static_cast<KeySym>(std::tolower(static_cast<unsigned char>(key[0])));
    return NoSymbol;
}

// The modifier bit a key is mapped to (0 when none).
unsigned modifierOf(Display* d, XModifierKeymap* map, KeySym sym) {
    const KeyCode code = XKeysymToKeycode(d, sym);
    if (code == 0) return 0;
    for (int mod = 0; mod < 8; ++mod) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            if (map->modifiermap[mod * map->max_keypermod + i] == code) return 1u << mod;
        }
    }
    return 0;
}

}  // namespace

std::shared_ptr<X11ShortcutGrabber> X11ShortcutGrabber::open(Executor& events, const char* displayName) {
    auto c = X11Connection::open(displayName);
    if (!c) return nullptr;
    int opcode = 0, event = 0, error = 0, major = 2, minor = 1;
    if (!XQueryExtension(c->display(), "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(c->display(), &major, &minor) != Success || (major == 2 && minor < 1)) {
        grabLog().error("The X server lacks XInput 2.1; global shortcuts are off");
        return nullptr;
    }
    std::shared_ptr<X11ShortcutGrabber> grabber(new X11ShortcutGrabber(std::move(c), events, opcode));
    if (pipe2(grabber->wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    grabber->reader_ = std::thread([g = grabber.get()] { g->readEvents(); });
    return grabber;
}

X11ShortcutGrabber::X11ShortcutGrabber(std::unique_ptr<X11Connection> c, Executor& events, int xiOpcode)
    : x_(std::move(c)), events_(events), xiOpcode_(xiOpcode) {
    std::lock_guard lock(x_->mutex());
    Display* d = x_->display();
    root_ = DefaultRootWindow(d);
    // One press, one release: without this a held key reads as release/press pairs.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(d, True, &supported);
    if (!supported) grabLog().info("No detectable auto-repeat; a held key's repeats are turned off instead");
    if (XModifierKeymap* map = XGetModifierMapping(d)) {
        if (unsigned m = modifierOf(d, map, XK_Alt_L)) masks_.alt = m;
        if (unsigned m = modifierOf(d, map, XK_Super_L)) masks_.super = m;
        masks_.numLock = modifierOf(d, map, XK_Num_Lock);
        masks_.scrollLock = modifierOf(d, map, XK_Scroll_Lock);
        XFreeModifiermap(map);
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (XTestQueryExtension(d, &event, &error, &major, &minor)) blank_ = blankKeycode(d);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(d, root_, &mask, 1);
    XFlush(d);
}

X11ShortcutGrabber::~X11ShortcutGrabber() {
    stopping_ = true;
    wake();
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(x_->mutex());
    for (const auto& [code, down] : down_) {
        if (down.repeated) setAutoRepeat(code, true);
    }
    for (const auto& g : grabs_) {
        for (unsigned locks : lockCombinations()) XUngrabKey(x_->display(), g.code, g.modifiers | locks, root_);
    }
    XSync(x_->display(), False);
    if (wakePipe_[0] >= 0) close(wakePipe_[0]);
    if (wakePipe_[1] >= 0) close(wakePipe_[1]);
}

void X11ShortcutGrabber::wake() {
    if (wakePipe_[1] < 0) return;
    const char byte = 0;
    [[maybe_unused]] auto n = write(wakePipe_[1], &byte, 1);
}

std::vector<unsigned> X11ShortcutGrabber::lockCombinations() const {
    // A grab matches exact modifiers, so every state of Caps Lock, Num Lock and Scroll Lock
    // needs a grab of its own.
    std::vector<unsigned> locks = {0};
    for (unsigned lock : {static_cast<unsigned>(LockMask), masks_.numLock, masks_.scrollLock}) {
        if (lock == 0) continue;
        const std::size_t n = locks.size();
        for (std::size_t i = 0; i < n; ++i) locks.push_back(locks[i] | lock);
    }
    return locks;
}

ShortcutGrabber::GrabResult X11ShortcutGrabber::grab(const Shortcut& combination) {
    std::lock_guard lock(x_->mutex());
    Display* d = x_->display();
    const KeySym sym = keysymFor(combination.key);
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    if (code == 0) return GrabResult::noSuchKey;
    unsigned modifiers = 0;
    if (combination.modifiers & Shortcut::shift) modifiers |= ShiftMask;
    if (combination.modifiers & Shortcut::control) modifiers |= ControlMask;
    if (combination.modifiers & Shortcut::alt) modifiers |= masks_.alt;
    if (combination.modifiers & Shortcut::super) modifiers |= masks_.super;
    x_->hadError();
    for (unsigned locks : lockCombinations()) {
        XGrabKey(d, code, modifiers | locks, root_, False, GrabModeAsync, GrabModeAsync);
    }
    // The server refuses a grab another client holds (BadAccess).
    if (x_->hadError()) {
        for (unsigned locks : lockCombinations()) XUngrabKey(d, code, modifiers | locks, root_);
        XSync(d, False);
        x_->hadError();
        wake();
        return GrabResult::taken;
    }
    grabs_.push_back({combination, code, modifiers});
    wake();
    return GrabResult::grabbed;
}

void X11ShortcutGrabber::ungrab(const Shortcut& combination) {
    std::lock_guard lock(x_->mutex());
    auto it = std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.combination == combination; });
    if (it == grabs_.end()) return;
    for (unsigned locks : lockCombinations()) XUngrabKey(x_->display(), it->code, it->modifiers | locks, root_);
    grabs_.erase(it);
    XSync(x_->display(), False);
    x_->hadError();
    wake();
}

void X11ShortcutGrabber::setListener(Listener listener) { listener_ = std::move(listener); }

void X11ShortcutGrabber::readEvents() {
    Display* d = x_->display();
    const int fd = ConnectionNumber(d);
    while (!stopping_) {
        {
            std::lock_guard lock(x_->mutex());
            // Replies read on other threads may have queued events: XPending sees those too.
            while (XPending(d)) {
                XEvent event;
                XNextEvent(d, &event);
                handle(event);
            }
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents & POLLIN) {
            char buffer[64];
            while (read(wakePipe_[0], buffer, sizeof buffer) > 0) {}
        }
    }
}

void X11ShortcutGrabber::handle(XEvent& event) {
    if (event.type == KeyPress) {
        pressed(static_cast<KeyCode>(event.xkey.keycode), event.xkey.state, event.xkey.time);
    } else if (event.type == KeyRelease) {
        released(static_cast<KeyCode>(event.xkey.keycode));
    } else if (event.type == GenericEvent && event.xcookie.extension == xiOpcode_) {
        if (XGetEventData(x_->display(), &event.xcookie)) {
            if (event.xcookie.evtype == XI_RawKeyRelease) {
                const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
                released(static_cast<KeyCode>(raw->detail));
            }
            XFreeEventData(x_->display(), &event.xcookie);
        }
    }
}

void X11ShortcutGrabber::pressed(KeyCode code, unsigned state, Time time) {
    Display* d = x_->display();
    // Give the keyboard back: what is typed while the shortcut is held goes where the focus is.
    XUngrabKeyboard(d, time);
    if (down_.count(code)) {
        XFlush(d);
        return;
    }
    const unsigned significant = ShiftMask | ControlMask | masks_.alt | masks_.super;
    auto it = std::find_if(grabs_.begin(), grabs_.end(),
                           [&](const Grab& g) { return g.code == code && g.modifiers == (state & significant); });
    if (it == grabs_.end()) {
        XFlush(d);
        return;
    }
    XKeyboardState keyboard{};
    XGetKeyboardControl(d, &keyboard);
    const bool repeated = (keyboard.auto_repeats[code / 8] >> (code % 8)) & 1;
    if (repeated) setAutoRepeat(code, false);
    // The application in front saw Alt (or another modifier) go down but not this key: a key
    // that means nothing tells it the modifier was part of a chord, or letting go of it first
    // would read as a lone tap (Qt then moves the focus into its menu bar).
    if (blank_ != 0) {
        XTestFakeKeyEvent(d, blank_, True, CurrentTime);
        XTestFakeKeyEvent(d, blank_, False, CurrentTime);
    }
    XFlush(d);
    down_[code] = {it->combination, repeated};
    auto self = weak_from_this();
    events_.post([self, combination = it->combination] {
        if (auto s = self.lock(); s && s->listener_) s->listener_(combination, true);
    });
}

void X11ShortcutGrabber::released(KeyCode code) {
    auto it = down_.find(code);
    if (it == down_.end()) return;
    if (it->second.repeated) setAutoRepeat(code, true);
    XFlush(x_->display());
    const Shortcut combination = it->second.combination;
    down_.erase(it);
    auto self = weak_from_this();
    events_.post([self, combination] {
        if (auto s = self.lock(); s && s->listener_) s->listener_(combination, false);
    });
}

void X11ShortcutGrabber::setAutoRepeat(KeyCode code, bool on) {
    XKeyboardControl control{};
    control.key = code;
    control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
    XChangeKeyboardControl(x_->display(), KBKey | KBAutoRepeatMode, &control);
}

}  // namespace quorvel
