#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/Observable.h"
#include "core/SettingsKeys.h"
#include "core/OwnerThread.h"
#include "core/Shortcut.h"

namespace quorvel {

class SettingsStore;

// What a windowing system offers for global shortcuts: taking a key combination for this
// application alone, wherever the focus is, and telling when it goes down and up.
class ShortcutGrabber {
public:
    enum class GrabResult {
        grabbed,
        taken,      // another application holds the combination
        noSuchKey,  // the keyboard has no key of that name
    };
    // Called on the main executor. One down and one up per physical press, whatever the key's
    // auto-repeat; the up of a combination reported down comes even after it was given back.
    using Listener = std::function<void(const Shortcut& combination, bool down)>;

    virtual ~ShortcutGrabber() = default;
    virtual GrabResult grab(const Shortcut& combination) = 0;
    virtual void ungrab(const Shortcut& combination) = 0;
    virtual void setListener(Listener listener) = 0;
};

// The application's global shortcuts: named slots whose combinations are stored in the
// settings (absent: the slot's default; empty: cleared by the user, and it stays so), with
// key-down and key-up handlers. One combination may serve several slots. Main thread only.
class GlobalShortcuts {
public:
    using Handler = std::function<void()>;

    GlobalShortcuts(std::shared_ptr<ShortcutGrabber> grabber, SettingsStore& settings,
                    std::vector<ShortcutName> slots = ShortcutSlots::all());
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

    // Handlers run in the order they were added; several may be added per slot and event.
    void onKeyDown(std::string_view slot, Handler handler);
    void onKeyUp(std::string_view slot, Handler handler);

    // The slot's combination now: the stored one, the default when nothing is stored, nothing
    // when cleared or when the stored text names no key.
    std::optional<Shortcut> shortcut(std::string_view slot) const;
    // Stores a combination, or clears the slot with nothing.
    void setShortcut(std::string_view slot, const std::optional<Shortcut>& shortcut);
    void clear(std::string_view slot) { setShortcut(slot, std::nullopt); }
    // Called after every change of the slot's stored combination, from here or elsewhere.
    [[nodiscard]] Subscription observe(std::string_view slot, std::function<void()> fn);

    // A suspended slot's combination is given back to other applications and the slot hears
    // nothing. Suspensions nest: each suspend needs its resume.
    void suspend(const std::vector<std::string>& slots);
    void resume(const std::vector<std::string>& slots);

    // While a shortcut recorder listens for a new combination every slot is suspended, so the
    // keys reach the recorder; the suspension ends when the result is reset or destroyed.
    [[nodiscard]] Subscription suspendAllForRecording();

    // Whether the slot's combination is taken by another application (last attempt).
    bool isTaken(std::string_view slot) const;
    const std::vector<ShortcutName>& slots() const { return slots_; }

private:
    struct Slot {
        ShortcutName name;
        int suspended = 0;
        std::vector<Handler> down;
        std::vector<Handler> up;
    };
    Slot* find(std::string_view slot);
    const Slot* find(std::string_view slot) const;
    void refresh();
    void dispatch(const Shortcut& combination, bool down);
    void reportTaken(const Shortcut& combination);

    std::shared_ptr<ShortcutGrabber> grabber_;
    SettingsStore& settings_;
    std::vector<ShortcutName> slots_;
    std::vector<Slot> state_;
    std::vector<Subscription> settingsWatch_;
    // Text form of each combination asked of the grabber, with the answer.
    std::map<std::string, ShortcutGrabber::GrabResult> held_;
    // Combinations already announced as taken: announced again only after they stopped being used.
    std::set<std::string> announced_;
    // Slots whose stored text names no key, logged once.
    std::set<std::string> unreadable_;
    // Combination down now, with the slots that heard its key-down (they hear its key-up).
    std::map<std::string, std::vector<std::string>> pressed_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    OwnerThreadGuard owner_;  // last: gone before anything a posted refresh would touch
};

}  // namespace quorvel
