#include "platform/linux/x11/X11KeyInjector.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <thread>

#include "core/Text.h"

namespace quorvel {
namespace {

using SteadyClock = std::chrono::steady_clock;

KeySym keysymFor(char32_t cp) {
    if (cp == U'\n' || cp == U'\r') return XK_Return;
    if (cp == U'\t') return XK_Tab;
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<KeySym>(cp);
    return static_cast<KeySym>(0x01000000 | cp);
}

KeySym keysymFor(Key key) {
    switch (key) {
    case Key::v: return XK_v;
    case Key::leftArrow: return XK_Left;
    case Key::rightArrow: return XK_Right;
    case Key::backspace: return XK_BackSpace;
    }
    return NoSymbol;
}

// Types against the keyboard's base state: the keymap is read for the first layout group
// without Caps Lock, so a locked second layout or Caps Lock would change every character.
// The server stamps each key event with the state at its turn, so switching them off around
// the keys, and back on after, is exact.
class BaseKeyboardState {
public:
    explicit BaseKeyboardState(Display* d) : d_(d) {
        XkbStateRec state{};
        if (XkbGetState(d_, XkbUseCoreKbd, &state) != Success) return;
        group_ = state.locked_group;
        caps_ = (state.locked_mods & LockMask) != 0;
        if (group_ != 0) XkbLockGroup(d_, XkbUseCoreKbd, 0);
        if (caps_) XkbLockModifiers(d_, XkbUseCoreKbd, LockMask, 0);
    }
    ~BaseKeyboardState() {
        if (group_ != 0) XkbLockGroup(d_, XkbUseCoreKbd, static_cast<unsigned>(group_));
        if (caps_) XkbLockModifiers(d_, XkbUseCoreKbd, LockMask, LockMask);
        XSync(d_, False);
    }
    BaseKeyboardState(const BaseKeyboardState&) = delete;
    BaseKeyboardState& operator=(const BaseKeyboardState&) = delete;

private:
    Display* d_;
    int group_ = 0;
    bool caps_ = false;
};

// Nobody reads events on this connection, but the server still sends some (every keymap
// change): drop them so the queue does not grow.
void dropEvents(Display* d) {
    XEvent event;
    while (XPending(d)) XNextEvent(d, &event);
}

}  // namespace

std::shared_ptr<X11KeyInjector> X11KeyInjector::open(const char* displayName) { return open(displayName, Timing{}); }

std::shared_ptr<X11KeyInjector> X11KeyInjector::open(const char* displayName, Timing timing) {
    auto c = X11Connection::open(displayName);
    if (!c) return nullptr;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(c->display(), &event, &error, &major, &minor)) return nullptr;
    return std::shared_ptr<X11KeyInjector>(new X11KeyInjector(std::move(c), timing));
}

X11KeyInjector::X11KeyInjector(std::unique_ptr<X11Connection> c, Timing timing) : x_(std::move(c)), timing_(timing) {
    std::lock_guard lock(x_->mutex());
    XDisplayKeycodes(x_->display(), &minCode_, &maxCode_);
    findSpares();
}

X11KeyInjector::~X11KeyInjector() {
    std::lock_guard typing(typingMutex_);
    std::unique_lock lock(x_->mutex());
    std::vector<Spare*> bound;
    auto latest = SteadyClock::time_point{};
    for (auto& s : spares_) {
        if (s.bound == NoSymbol) continue;
        latest = std::max(latest, s.lastUsed);
        s.bound = NoSymbol;
        bound.push_back(&s);
    }
    if (bound.empty()) return;
    // Unbinding too early would turn the last keys into nothing in a slow client.
    lock.unlock();
    std::this_thread::sleep_until(latest + timing_.spareReuse);
    lock.lock();
    writeSpareMap(bound);
    XSync(x_->display(), False);
}

void X11KeyInjector::findSpares() {
    const KeyCode blank = blankKeycode(x_->display());
    int per = 0;
    KeySym* map = XGetKeyboardMapping(x_->display(), static_cast<KeyCode>(minCode_), maxCode_ - minCode_ + 1, &per);
    if (!map) return;
    for (int code = minCode_; code <= maxCode_; ++code) {
        bool empty = true;
        for (int i = 0; i < per; ++i) empty = empty && map[(code - minCode_) * per + i] == NoSymbol;
        if (empty && code != blank) spares_.push_back({static_cast<KeyCode>(code)});
    }
    XFree(map);
}

std::optional<X11KeyInjector::Stroke> X11KeyInjector::onKeymap(KeySym sym) {
    for (int code = minCode_; code <= maxCode_; ++code) {
        const bool spare = std::any_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.code == code; });
        if (spare) continue;
        for (int level = 0; level < std::min(perCode_, 2); ++level) {
            if (keymap_[static_cast<size_t>((code - minCode_) * perCode_ + level)] == sym) {
                return Stroke{static_cast<KeyCode>(code), level == 1};
            }
        }
    }
    return std::nullopt;
}

X11KeyInjector::Spare* X11KeyInjector::spareFor(KeySym sym) {
    for (auto& s : spares_) {
        if (s.bound == sym) return &s;
    }
    const auto now = SteadyClock::now();
    Spare* best = nullptr;
    for (auto& s : spares_) {
        if (s.inBatch || now - s.lastUsed < timing_.spareReuse) continue;
        if (!best || s.lastUsed < best->lastUsed) best = &s;
    }
    return best;
}

void X11KeyInjector::writeSpareMap(const std::vector<Spare*>& changed) {
    // One request per run of adjacent spares: every map change costs each client (and the window
    // manager) a full keymap reload.
    std::vector<const Spare*> sorted(changed.begin(), changed.end());
    std::sort(sorted.begin(), sorted.end(), [](const Spare* a, const Spare* b) { return a->code < b->code; });
    auto spareAt = [&](int code) -> const Spare* {
        for (const auto& s : spares_) {
            if (s.code == code) return &s;
        }
        return nullptr;
    };
    for (std::size_t i = 0; i < sorted.size();) {
        int first = sorted[i]->code, last = first;
        std::size_t j = i + 1;
        while (j < sorted.size()) {
            bool adjacent = true;
            for (int code = last + 1; code <= sorted[j]->code; ++code) adjacent = adjacent && spareAt(code);
            if (!adjacent) break;
            last = sorted[j]->code;
            ++j;
        }
        std::vector<KeySym> syms;
        for (int code = first; code <= last; ++code) {
            const KeySym sym = spareAt(code)->bound;
            syms.push_back(sym);
            syms.push_back(sym);
        }
        XChangeKeyboardMapping(x_->display(), first, 2, syms.data(), last - first + 1);
        i = j;
    }
}

void X11KeyInjector::tap(KeyCode code, bool shift) {
    Display* d = x_->display();
    const KeyCode shiftCode = XKeysymToKeycode(d, XK_Shift_L);
    if (shift) XTestFakeKeyEvent(d, shiftCode, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(d, shiftCode, False, CurrentTime);
}

void X11KeyInjector::bindAndType(std::vector<Stroke>& strokes, std::vector<Spare*>& toBind,
                                 std::unique_lock<std::mutex>& lock) {
    if (!toBind.empty()) {
        writeSpareMap(toBind);
        XSync(x_->display(), False);
        // Waits never hold the connection: others (the held-modifier check) use it meanwhile.
        lock.unlock();
        std::this_thread::sleep_for(timing_.settleAfterRemap);
        lock.lock();
    }
    for (const auto& s : strokes) tap(s.code, s.shift);
    XSync(x_->display(), False);
    const auto now = SteadyClock::now();
    for (auto& s : spares_) {
        if (s.inBatch) s.lastUsed = now;
        s.inBatch = false;
    }
    strokes.clear();
    toBind.clear();
}

bool X11KeyInjector::typeString(std::string_view text) {
    std::lock_guard typing(typingMutex_);
    std::unique_lock lock(x_->mutex());
    Display* d = x_->display();
    dropEvents(d);
    BaseKeyboardState base(d);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(minCode_), maxCode_ - minCode_ + 1, &perCode_);
    if (!map) return false;
    keymap_.assign(map, map + (maxCode_ - minCode_ + 1) * perCode_);
    XFree(map);

    std::vector<Stroke> strokes;
    std::vector<Spare*> toBind;
    for (char32_t cp : text::toUtf32(text)) {
        const KeySym sym = keysymFor(cp);
        if (auto stroke = onKeymap(sym)) {
            strokes.push_back(*stroke);
            continue;
        }
        Spare* spare = spareFor(sym);
        if (!spare) {
            // Every spare is waiting for its last key to be read: send what is planned, then wait.
            bindAndType(strokes, toBind, lock);
            auto oldest = std::min_element(spares_.begin(), spares_.end(),
                                           [](const Spare& a, const Spare& b) { return a.lastUsed < b.lastUsed; });
            if (oldest == spares_.end()) return false;  // no spare keycodes at all
            lock.unlock();
            std::this_thread::sleep_until(oldest->lastUsed + timing_.spareReuse);
            lock.lock();
            spare = spareFor(sym);
            if (!spare) return false;
        }
        if (spare->bound != sym) {
            spare->bound = sym;
            toBind.push_back(spare);
        }
        spare->inBatch = true;
        strokes.push_back({spare->code, false});
    }
    bindAndType(strokes, toBind, lock);
    return !x_->hadError();
}

bool X11KeyInjector::postKeyPress(Key key, uint32_t flags) {
    std::lock_guard typing(typingMutex_);
    std::lock_guard lock(x_->mutex());
    Display* d = x_->display();
    dropEvents(d);
    BaseKeyboardState base(d);
    const KeyCode code = XKeysymToKeycode(d, keysymFor(key));
    if (code == 0) return false;
    std::vector<KeyCode> modifiers;
    auto add = [&](uint32_t flag, KeySym sym) {
        if ((flags & flag) == 0) return;
        if (KeyCode c = XKeysymToKeycode(d, sym)) modifiers.push_back(c);
    };
    add(modifierShift, XK_Shift_L);
    add(modifierControl, XK_Control_L);
    add(modifierOption, XK_Alt_L);
    add(modifierCommand, XK_Super_L);
    for (KeyCode m : modifiers) XTestFakeKeyEvent(d, m, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
    return !x_->hadError();
}

uint32_t X11KeyInjector::currentModifiers() {
    std::lock_guard lock(x_->mutex());
    XkbStateRec state{};
    if (XkbGetState(x_->display(), XkbUseCoreKbd, &state) != Success) return 0;
    // Held keys only: a locked Caps Lock or Num Lock is not a held modifier.
    const unsigned mods = state.base_mods | state.latched_mods;
    uint32_t flags = 0;
    if (mods & ShiftMask) flags |= modifierShift;
    if (mods & ControlMask) flags |= modifierControl;
    if (mods & Mod1Mask) flags |= modifierOption;
    if (mods & Mod4Mask) flags |= modifierCommand;
    return flags;
}

}  // namespace quorvel
