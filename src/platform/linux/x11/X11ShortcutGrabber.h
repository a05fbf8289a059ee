#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "core/GlobalShortcuts.h"
#include "core/async/Executor.h"
#include "platform/linux/x11/X11Connection.h"

namespace quorvel {

// Global shortcuts as passive key grabs on the root window, on a connection of its own that a
// thread of its own reads. A press activates the grab and is reported; the keyboard grab is
// then given back at once, so keys typed while the shortcut is held (live typing) reach the
// focused application, and the release is seen through XInput2 raw events, which come whoever
// holds the keyboard. The pressed key's auto-repeat is off until its release: a repeat would
// take the keyboard again, and typed keys that came in meanwhile would be lost to us. Each press
// is followed by a key that means nothing, so the focused application never takes the chord's
// modifier for a lone tap.
class X11ShortcutGrabber final : public ShortcutGrabber, public std::enable_shared_from_this<X11ShortcutGrabber> {
public:
    // Null without an X display or XInput 2.1. Events are reported on `events`.
    static std::shared_ptr<X11ShortcutGrabber> open(Executor& events, const char* displayName = nullptr);
    ~X11ShortcutGrabber() override;

    GrabResult grab(const Shortcut& combination) override;
    void ungrab(const Shortcut& combination) override;
    void setListener(Listener listener) override;

private:
    struct Grab {
        Shortcut combination;
        KeyCode code;
        unsigned modifiers;  // X modifier mask, locks excluded
    };
    struct Masks {
        unsigned alt = Mod1Mask, super = Mod4Mask, numLock = Mod2Mask, scrollLock = 0;
    };

    X11ShortcutGrabber(std::unique_ptr<X11Connection> c, Executor& events, int xiOpcode);
    void readEvents();
    void handle(XEvent& event);
    void pressed(KeyCode code, unsigned state, Time time);
    void released(KeyCode code);
    void setAutoRepeat(KeyCode code, bool on);
    std::vector<unsigned> lockCombinations() const;
    void wake();

    std::unique_ptr<X11Connection> x_;
    Executor& events_;
    int xiOpcode_;
    Masks masks_;
    Window root_;
    KeyCode blank_ = 0;        // sent once per press; 0 without XTEST or a blank keycode
    std::vector<Grab> grabs_;  // under x_->mutex()
    // Keys down now, with what they reported and whether their auto-repeat was on before.
    struct Down {
        Shortcut combination;
        bool repeated;
    };
    std::map<KeyCode, Down> down_;  // reader thread and destructor only
    Listener listener_;             // main executor only
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

}  // namespace quorvel
