#include "core/SettingsKeys.h"

namespace quorvel::ShortcutSlots {

const ShortcutName& dictate() { return all()[0]; }
const ShortcutName& toggleDictation() { return all()[1]; }
const ShortcutName& toggleMeeting() { return all()[2]; }

const std::vector<ShortcutName>& all() {
    static const std::vector<ShortcutName> slots = {
        {"dictate", "Hold to Dictate", Shortcut{"Z", Shortcut::alt}},
        {"toggleDictation", "Start/Stop Dictation", std::nullopt},
        {"toggleMeeting", "Start/Stop Recording", std::nullopt},
    };
    return slots;
}

}  // namespace quorvel::ShortcutSlots
