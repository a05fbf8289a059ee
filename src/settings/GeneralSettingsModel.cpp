#include "settings/GeneralSettingsModel.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "ai/AIProvider.h"
#include "audio/CaptureBackend.h"
#include "core/GlobalShortcuts.h"
#include "core/Text.h"
#include "dictation/AccessibilityTrust.h"

namespace quorvel::GeneralSettings {

LiveAnswersSection liveAnswersSection(const std::optional<std::string>& aiProvider, bool liveAnswersEnabled) {
    const std::optional<AIProvider> parsed = aiProvider ? AIProvider::fromRawValue(*aiProvider) : std::nullopt;
    const AIProvider provider = parsed.value_or(AIProvider::mlx);
    LiveAnswersSection section;
    if (provider == AIProvider::mlx) {
        section.note = "Needs a cloud AI provider (Settings \u2192 AI): on-device models made up answers in testing.";
        return section;
    }
    section.toggleEnabled = true;
    section.styleEnabled = liveAnswersEnabled;
    section.note =
        "While recording, a panel at the top of the screen listens. When someone on the call finishes a question or a "
        "request (\u201Cwalk me through\u2026\u201D), the last ~2 minutes of the transcript and the meeting's context "
        "go "
        "to " +
        std::string(provider.rawValue()) + ", and a suggested reply appears. Audio never leaves this computer.";
    return section;
}

bool dictationShortcutChanged(GlobalShortcuts& shortcuts, std::string_view slot,
                              const std::optional<Shortcut>& recorded) {
    if (!recorded) return false;
    const std::string& dictate = ShortcutSlots::dictate().name;
    const std::string& toggle = ShortcutSlots::toggleDictation().name;
    std::string_view other;
    if (slot == dictate) {
        other = toggle;
    } else if (slot == toggle) {
        other = dictate;
    } else {
        return false;
    }
    const std::optional<Shortcut> held = shortcuts.shortcut(other);
    if (!held || held->key != recorded->key || held->modifiers != recorded->modifiers) return false;
    shortcuts.clear(slot);
    return true;
}

std::vector<LanguageEntry> sortedLanguages(const std::vector<std::string>& locales, const DisplayName& name) {
    struct Keyed {
        LanguageEntry entry;
        std::string key;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(locales.size());
    for (const std::string& identifier : locales) {
        std::string shown = name ? name(identifier) : std::string();
        if (shown.empty()) shown = identifier;
        // UTF-8 bytes compare in code-point order, so the normalised text sorts as plain text.
        std::string key = text::nfc(shown);
        keyed.push_back({{identifier, std::move(shown)}, std::move(key)});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    std::vector<LanguageEntry> sorted;
    sorted.reserve(keyed.size());
    for (auto& k : keyed) sorted.push_back(std::move(k.entry));
    return sorted;
}

std::vector<LanguageEntry> pickerEntries(const std::string& systemName, const std::vector<LanguageEntry>& languages) {
    std::vector<LanguageEntry> entries{{"", "System (" + systemName + ")"}};
    entries.insert(entries.end(), languages.begin(), languages.end());
    return entries;
}

std::optional<std::size_t> selectedEntry(const std::vector<LanguageEntry>& entries, const std::string& stored) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].tag == stored) return i;
    }
    return std::nullopt;
}

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

bool desktopIs(std::string_view currentDesktop, std::initializer_list<std::string_view> names) {
    std::string list = lower(currentDesktop);
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        const std::string_view item = std::string_view(list).substr(start, end - start);
        for (std::string_view n : names) {
            if (item == n) return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

std::optional<DesktopCommand> settingsPaneCommand(SettingsPane pane, std::string_view currentDesktop,
                                                  const std::function<bool(const std::string&)>& isInstalled) {
    const bool sound = pane == SettingsPane::sound;
    std::vector<DesktopCommand> candidates;
    if (desktopIs(currentDesktop, {"gnome", "unity", "ubuntu", "budgie"})) {
        candidates.push_back({"gnome-control-center", {sound ? "sound" : "universal-access"}});
    }
    if (desktopIs(currentDesktop, {"kde"})) {
        candidates.push_back({"systemsettings", {sound ? "kcm_pulseaudio" : "kcm_access"}});
    }
    if (desktopIs(currentDesktop, {"x-cinnamon", "cinnamon"})) {
        candidates.push_back({"cinnamon-settings", {sound ? "sound" : "universal-access"}});
    }
    if (desktopIs(currentDesktop, {"mate"})) {
        candidates.push_back(sound ? DesktopCommand{"mate-volume-control", {}}
                                   : DesktopCommand{"mate-at-properties", {}});
    }
    if (desktopIs(currentDesktop, {"xfce"}) && !sound) candidates.push_back({"xfce4-accessibility-settings", {}});
    if (desktopIs(currentDesktop, {"lxqt"}) && sound) candidates.push_back({"pavucontrol-qt", {}});
    // The sound server's own mixer serves any desktop.
    if (sound) candidates.push_back({"pavucontrol", {}});
    for (const auto& candidate : candidates) {
        if (isInstalled && isInstalled(candidate.program)) return candidate;
    }
    return std::nullopt;
}

namespace {

bool hasDefaultDevice(AudioSource source) {
    try {
        return makeCaptureBackend(source)->defaultDeviceName().has_value();
    } catch (const std::exception&) {
        return false;  // no sound server: nothing to record from
    }
}

}  // namespace

PermissionReadings readPermissions() {
    PermissionReadings readings;
    readings.hasInputDevice = hasDefaultDevice(AudioSource::microphone);
    readings.accessibilityTrusted = isProcessTrusted(false);
    readings.hasOutputMonitor = hasDefaultDevice(AudioSource::system);
    return readings;
}

std::vector<PermissionRowModel> permissionRows(const std::optional<PermissionReadings>& readings) {
    auto state = [&](bool PermissionReadings::*field) -> std::optional<bool> {
        if (!readings) return std::nullopt;
        return (*readings).*field;
    };
    std::vector<PermissionRowModel> rows;
    const std::optional<bool> microphone = state(&PermissionReadings::hasInputDevice);
    rows.push_back({"Microphone", microphone,
                    microphone == false ? std::optional<std::string>("No microphone found") : std::nullopt,
                    SettingsPane::sound});
    rows.push_back({"Accessibility", state(&PermissionReadings::accessibilityTrusted),
                    "Needed to type dictation into apps", SettingsPane::accessibility});
    rows.push_back({"System Audio Recording", state(&PermissionReadings::hasOutputMonitor),
                    "Call audio is recorded from the default output. If calls record silence, check it here",
                    SettingsPane::sound});
    return rows;
}

}  // namespace quorvel::GeneralSettings
