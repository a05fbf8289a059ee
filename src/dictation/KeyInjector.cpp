/*
 * Keeps one lazily made key source behind a mutex and routes keystrokes and modifier queries
 * through it. The helpers fetch the source on each call, so a newly installed factory takes effect
 * at the next one.
 */
#include "dictation/KeyInjector.h"

#include <mutex>

namespace quorvel {
namespace {

struct Source {
    std::mutex mutex;
    std::function<std::shared_ptr<KeyInjector>()> factory;
    std::shared_ptr<KeyInjector> made;
    bool tried = false;
};

Source& source() {
    static Source value;
    return value;
}

}  // namespace

std::shared_ptr<KeyInjector> typingEventSource() {
    Source& s = source();
    // The lock is held while the factory runs, so threads racing for the first use share one
    // source; the factory must not call back into typingEventSource().
    std::lock_guard lock(s.mutex);
    if (!s.tried) {
        s.tried = true;
        if (s.factory) s.made = s.factory();
    }
    return s.made;
}

void setTypingEventSourceFactory(std::function<std::shared_ptr<KeyInjector>()> factory) {
    Source& s = source();
    std::lock_guard lock(s.mutex);
    s.factory = std::move(factory);
    s.made.reset();
    s.tried = false;
}

void postKeyPress(Key key, uint32_t flags) {
    if (auto keys = typingEventSource()) keys->postKeyPress(key, flags);
}

bool controlOrCommandHeld() {
    auto keys = typingEventSource();
    // Without a source this reports false. Shift with Control is 1 | 2 = 3, and 3 & 10 = 2 counts
    // as held; Shift alone gives 1 & 10 = 0.
    return keys && (keys->currentModifiers() & kControlOrCommand) != 0;
}

bool anyModifierHeld() {
    auto keys = typingEventSource();
    return keys && (keys->currentModifiers() & kAnyModifier) != 0;
}

}  // namespace quorvel
