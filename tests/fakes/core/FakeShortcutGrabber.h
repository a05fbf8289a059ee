#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/GlobalShortcuts.h"

namespace quorvel {

// Grabs in memory. Combinations in `takenElsewhere` are refused as held by another
// application; press() and release() stand for the user's keys.
class FakeShortcutGrabber final : public ShortcutGrabber {
public:
    GrabResult grab(const Shortcut& combination) override {
        ++grabCalls;
        const auto text = combination.toString();
        if (takenElsewhere.count(text)) return GrabResult::taken;
        if (missingKeys.count(combination.key)) return GrabResult::noSuchKey;
        grabbed.insert(text);
        return GrabResult::grabbed;
    }
    void ungrab(const Shortcut& combination) override { grabbed.erase(combination.toString()); }
    void setListener(Listener l) override { listener = std::move(l); }

    // The user presses the keys: only a grabbed combination reaches the application.
    bool press(const std::string& text) { return send(text, true); }
    bool release(const std::string& text) { return send(text, false); }

    std::set<std::string> grabbed;
    std::set<std::string> takenElsewhere;
    std::set<std::string> missingKeys;
    int grabCalls = 0;
    Listener listener;

private:
    bool send(const std::string& text, bool down) {
        auto combination = Shortcut::parse(text);
        if (!combination || !listener) return false;
        // A release is reported for a combination that went down while grabbed.
        if (down && !grabbed.count(text)) return false;
        if (down) downNow.insert(text);
        if (!down && !downNow.erase(text)) return false;
        listener(*combination, down);
        return true;
    }
    std::set<std::string> downNow;
};

}  // namespace quorvel
