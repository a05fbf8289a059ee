#pragma once

// The rules of the General tab that need no widgets: the Live Answers section per provider, the rule
// between the two dictation shortcuts, the language list, the permission rows and where each row's
// "Open…" button leads on this desktop.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Shortcut.h"

namespace quorvel {

class GlobalShortcuts;

namespace GeneralSettings {

// The Live Answers section for the stored "aiProvider" text (unknown or absent: on-device).
struct LiveAnswersSection {
    bool toggleEnabled = false;
    bool styleEnabled = false;
    std::string note;
    bool operator==(const LiveAnswersSection&) const = default;
};
LiveAnswersSection liveAnswersSection(const std::optional<std::string>& aiProvider, bool liveAnswersEnabled);

// A dictation recorder just stored `recorded` in `slot` ("dictate" or "toggleDictation"): when the other
// dictation slot holds the same key with the same modifiers, `slot` is cleared again (the other keeps
// its shortcut). Nothing happens for a cleared slot. Returns whether `slot` was cleared.
bool dictationShortcutChanged(GlobalShortcuts& shortcuts, std::string_view slot,
                              const std::optional<Shortcut>& recorded);

// One row of the language picker: the stored tag and the name shown.
struct LanguageEntry {
    std::string tag;
    std::string name;
    bool operator==(const LanguageEntry&) const = default;
};
using DisplayName = std::function<std::string(const std::string& identifier)>;
// The installed locales named by `name` and sorted by the code points of their normalised names; equal
// names keep the recogniser's order.
std::vector<LanguageEntry> sortedLanguages(const std::vector<std::string>& locales, const DisplayName& name);
// The picker's rows: first "System (<systemName>)" with the empty tag, then `languages`.
std::vector<LanguageEntry> pickerEntries(const std::string& systemName, const std::vector<LanguageEntry>& languages);
// The row whose tag is the stored value; none when no row has it (the value is kept as stored).
std::optional<std::size_t> selectedEntry(const std::vector<LanguageEntry>& entries, const std::string& stored);

// Desktop settings a permission row can open.
enum class SettingsPane { sound, accessibility };
struct DesktopCommand {
    std::string program;
    std::vector<std::string> arguments;
    bool operator==(const DesktopCommand&) const = default;
};
// The program that opens `pane` on the desktop named by XDG_CURRENT_DESKTOP (a ':'-separated list),
// among those `isInstalled` finds; none when no known one is there.
std::optional<DesktopCommand> settingsPaneCommand(SettingsPane pane, std::string_view currentDesktop,
                                                  const std::function<bool(const std::string&)>& isInstalled);

// What this computer offers in place of the permissions.
struct PermissionReadings {
    bool hasInputDevice = false;  // a default microphone exists
    bool accessibilityTrusted = false;
    bool hasOutputMonitor = false;  // the default output can be recorded
    bool operator==(const PermissionReadings&) const = default;
};
// Reads them from the installed capture backends and accessibility check (may block: not on the UI thread).
PermissionReadings readPermissions();

struct PermissionRowModel {
    std::string title;
    std::optional<bool> granted;  // none: no status shown
    std::optional<std::string> detail;
    SettingsPane pane;
    bool operator==(const PermissionRowModel&) const = default;
};
// The three rows, Microphone, Accessibility and System Audio Recording; none until first read.
std::vector<PermissionRowModel> permissionRows(const std::optional<PermissionReadings>& readings);

}  // namespace GeneralSettings
}  // namespace quorvel
