#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "core/GlobalShortcuts.h"
#include "core/SettingsStore.h"
#include "fakes/core/FakeShortcutGrabber.h"
#include "settings/GeneralSettingsModel.h"
#include "settings/LocaleDisplayName.h"

namespace quorvel {
namespace {

using namespace GeneralSettings;

TEST(LiveAnswersSectionTest, EnablementAndNotePerProvider) {
    const std::string onDeviceNote =
        "Needs a cloud AI provider (Settings \u2192 AI): on-device models made up answers in testing.";
    auto cloudNote = [](const std::string& provider) {
        return "While recording, a panel at the top of the screen listens. When someone on the call finishes a "
               "question or a request (\u201Cwalk me through\u2026\u201D), the last ~2 minutes of the transcript and "
               "the meeting's context go to " +
               provider + ", and a suggested reply appears. Audio never leaves this computer.";
    };
    struct Case {
        std::optional<std::string> provider;
        bool enabled;
        LiveAnswersSection expected;
    };
    const Case cases[] = {
        {std::nullopt, true, {false, false, onDeviceNote}},
        {"On-Device", false, {false, false, onDeviceNote}},
        // The stored flag stays on, yet on-device nothing can be used.
        {"On-Device", true, {false, false, onDeviceNote}},
        {"on-device", true, {false, false, onDeviceNote}},  // raw values are case-sensitive
        {"Claude", true, {false, false, onDeviceNote}},
        {"", true, {false, false, onDeviceNote}},
        {"OpenAI", false, {true, false, cloudNote("OpenAI")}},
        {"OpenAI", true, {true, true, cloudNote("OpenAI")}},
        {"OpenRouter", true, {true, true, cloudNote("OpenRouter")}},
        {"Custom Endpoint", false, {true, false, cloudNote("Custom Endpoint")}},
        {"Custom Endpoint", true, {true, true, cloudNote("Custom Endpoint")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.provider.value_or("(absent)") + (c.enabled ? " on" : " off"));
        EXPECT_EQ(liveAnswersSection(c.provider, c.enabled), c.expected);
    }
}

struct ShortcutRuleTest : ::testing::Test {
    InMemorySettingsStore settings;
    std::shared_ptr<FakeShortcutGrabber> grabber = std::make_shared<FakeShortcutGrabber>();
    GlobalShortcuts shortcuts{grabber, settings};

    std::string stored(const std::string& slot) {
        return settings.stringValue(SettingsKeys::shortcut(slot)).value_or("(absent)");
    }
};

TEST_F(ShortcutRuleTest, RecordingTheOtherDictationShortcutEmptiesTheRecordedSlotOnly) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> before;  // stored texts; a missing slot keeps its default
        std::string slot;                           // the slot just recorded
        std::optional<std::string> recorded;        // none: the user cleared it
        bool cleared;
        std::map<std::string, std::string> after;
    };
    const Case cases[] = {
        {"hold takes the toggle's combination",
         {{"toggleDictation", "Ctrl+Alt+K"}},
         "dictate",
         "Ctrl+Alt+K",
         true,
         {{"dictate", ""}, {"toggleDictation", "Ctrl+Alt+K"}}},
        {"toggle takes the hold's combination",
         {{"dictate", "Alt+Z"}},
         "toggleDictation",
         "Alt+Z",
         true,
         {{"dictate", "Alt+Z"}, {"toggleDictation", ""}}},
        {"toggle takes the hold's default",
         {},
         "toggleDictation",
         "Alt+Z",
         true,
         {{"dictate", "(absent)"}, {"toggleDictation", ""}}},
        {"same key, other modifiers",
         {{"dictate", "Alt+Z"}},
         "toggleDictation",
         "Ctrl+Alt+Z",
         false,
         {{"dictate", "Alt+Z"}, {"toggleDictation", "Ctrl+Alt+Z"}}},
        {"same modifiers, other key",
         {{"dictate", "Alt+Z"}},
         "toggleDictation",
         "Alt+X",
         false,
         {{"dictate", "Alt+Z"}, {"toggleDictation", "Alt+X"}}},
        {"the other slot is empty",
         {{"dictate", ""}},
         "toggleDictation",
         "Alt+Z",
         false,
         {{"dictate", ""}, {"toggleDictation", "Alt+Z"}}},
        {"clearing changes nothing else",
         {{"dictate", "Alt+Z"}, {"toggleDictation", ""}},
         "toggleDictation",
         std::nullopt,
         false,
         {{"dictate", "Alt+Z"}, {"toggleDictation", ""}}},
        {"the meeting shortcut may equal a dictation shortcut",
         {{"dictate", "Alt+Z"}},
         "toggleMeeting",
         "Alt+Z",
         false,
         {{"dictate", "Alt+Z"}, {"toggleMeeting", "Alt+Z"}}},
        {"the other slot's stored text names no key",
         {{"dictate", "Alt+"}},
         "toggleDictation",
         "Alt+Z",
         false,
         {{"dictate", "Alt+"}, {"toggleDictation", "Alt+Z"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& slot : ShortcutSlots::all()) settings.removeValue(SettingsKeys::shortcut(slot.name));
        for (const auto& [slot, text] : c.before) settings.setString(SettingsKeys::shortcut(slot), text);
        // The recorder stores first; the rule then looks at what was stored.
        const std::optional<Shortcut> recorded = c.recorded ? Shortcut::parse(*c.recorded) : std::nullopt;
        shortcuts.setShortcut(c.slot, recorded);
        EXPECT_EQ(dictationShortcutChanged(shortcuts, c.slot, recorded), c.cleared);
        for (const auto& [slot, text] : c.after) EXPECT_EQ(stored(slot), text) << slot;
    }
}

TEST(LanguageListTest, SortedByCodePointsOfNormalisedNamesAndStable) {
    const std::map<std::string, std::string> names = {
        {"zu-ZA", "Zulu"},
        {"ar-EG", "\u00C4gyptisch"},   // precomposed Ä sorts after Z as plain text
        {"de-AT", "A\u0308gyptisch"},  // the same name decomposed: equal once normalised
        {"en-US", "English"},
        {"en-GB", "english"},  // lower case after upper, whatever the user's collation says
        {"xx-XX", ""},         // no name: listed by its identifier
    };
    auto name = [&](const std::string& id) { return names.at(id); };
    const auto sorted = sortedLanguages({"zu-ZA", "ar-EG", "en-GB", "xx-XX", "de-AT", "en-US"}, name);
    const std::vector<LanguageEntry> expected = {
        {"en-US", "English"}, {"zu-ZA", "Zulu"},           {"en-GB", "english"},
        {"xx-XX", "xx-XX"},   {"ar-EG", "\u00C4gyptisch"}, {"de-AT", "A\u0308gyptisch"},
    };
    EXPECT_EQ(sorted, expected);
    EXPECT_TRUE(sortedLanguages({}, name).empty());
}

TEST(LanguageListTest, PickerEntriesAndSelection) {
    const auto entries = pickerEntries("English (United States)", {{"de-DE", "German (Germany)"}});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (LanguageEntry{"", "System (English (United States))"}));
    EXPECT_EQ(selectedEntry(entries, ""), 0u);
    EXPECT_EQ(selectedEntry(entries, "de-DE"), 1u);
    // An unknown or differently spelled value selects nothing (and is not rewritten by anyone here).
    EXPECT_EQ(selectedEntry(entries, "fr-FR"), std::nullopt);
    EXPECT_EQ(selectedEntry(entries, "de_DE"), std::nullopt);
    EXPECT_EQ(pickerEntries("", {})[0].name, "System ()");
}

TEST(LocaleDisplayNameTest, LanguageAndRegionSpelledOutInTheDisplayLanguage) {
    EXPECT_EQ(localeDisplayName("en-US", "en_US"), "English (United States)");
    EXPECT_EQ(localeDisplayName("de-DE", "en_US"), "German (Germany)");
    EXPECT_EQ(localeDisplayName("fr-FR", "de_DE"), "Franz\u00F6sisch (Frankreich)");
    EXPECT_EQ(localeDisplayName("en", "en_US"), "English");
    // Nothing ICU can name, nothing that parses: empty, and the caller shows the identifier.
    EXPECT_EQ(localeDisplayName("qqq-ZZ", "en_US"), "");
    EXPECT_EQ(localeDisplayName("", "en_US"), "");
    EXPECT_EQ(localeDisplayName("not a locale!", "en_US"), "");
}

TEST(SettingsPaneCommandTest, KnownDesktopsOnlyAndOnlyWhenInstalled) {
    const std::set<std::string> everything = {
        "gnome-control-center", "systemsettings",      "pavucontrol",        "xfce4-accessibility-settings",
        "cinnamon-settings",    "mate-volume-control", "mate-at-properties", "pavucontrol-qt"};
    struct Case {
        std::string desktop;
        SettingsPane pane;
        std::set<std::string> installed;
        std::optional<DesktopCommand> expected;
    };
    const Case cases[] = {
        {"GNOME", SettingsPane::sound, everything, DesktopCommand{"gnome-control-center", {"sound"}}},
        {"ubuntu:GNOME", SettingsPane::accessibility, everything,
         DesktopCommand{"gnome-control-center", {"universal-access"}}},
        {"KDE", SettingsPane::sound, everything, DesktopCommand{"systemsettings", {"kcm_pulseaudio"}}},
        {"KDE", SettingsPane::accessibility, everything, DesktopCommand{"systemsettings", {"kcm_access"}}},
        {"XFCE", SettingsPane::sound, everything, DesktopCommand{"pavucontrol", {}}},
        {"XFCE", SettingsPane::accessibility, everything, DesktopCommand{"xfce4-accessibility-settings", {}}},
        {"X-Cinnamon", SettingsPane::accessibility, everything,
         DesktopCommand{"cinnamon-settings", {"universal-access"}}},
        {"MATE", SettingsPane::sound, everything, DesktopCommand{"mate-volume-control", {}}},
        // GNOME's panel is missing: the sound server's own mixer serves.
        {"GNOME", SettingsPane::sound, {"pavucontrol"}, DesktopCommand{"pavucontrol", {}}},
        {"GNOME", SettingsPane::accessibility, {"pavucontrol"}, std::nullopt},
        // A bare window manager: only the mixer is known.
        {"", SettingsPane::sound, everything, DesktopCommand{"pavucontrol", {}}},
        {"", SettingsPane::accessibility, everything, std::nullopt},
        {"", SettingsPane::sound, {}, std::nullopt},
        // Names inside a desktop name do not count.
        {"NOTGNOME", SettingsPane::accessibility, everything, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desktop + (c.pane == SettingsPane::sound ? " sound" : " accessibility"));
        auto installed = [&](const std::string& program) { return c.installed.count(program) > 0; };
        EXPECT_EQ(settingsPaneCommand(c.pane, c.desktop, installed), c.expected);
    }
}

TEST(PermissionRowsTest, RowsFromTheReadings) {
    const auto unread = permissionRows(std::nullopt);
    ASSERT_EQ(unread.size(), 3u);
    for (const auto& row : unread) EXPECT_EQ(row.granted, std::nullopt) << row.title;

    const auto none = permissionRows(PermissionReadings{false, false, false});
    const auto all = permissionRows(PermissionReadings{true, true, true});
    EXPECT_EQ(none[0], (PermissionRowModel{"Microphone", false, "No microphone found", SettingsPane::sound}));
    EXPECT_EQ(all[0], (PermissionRowModel{"Microphone", true, std::nullopt, SettingsPane::sound}));
    EXPECT_EQ(none[1], (PermissionRowModel{"Accessibility", false, "Needed to type dictation into apps",
                                           SettingsPane::accessibility}));
    EXPECT_EQ(all[1].granted, true);
    EXPECT_EQ(none[2].title, "System Audio Recording");
    EXPECT_EQ(none[2].granted, false);
    EXPECT_EQ(all[2].granted, true);
    EXPECT_EQ(all[2].pane, SettingsPane::sound);
    // Each reading drives its own row.
    const auto onlyMonitor = permissionRows(PermissionReadings{false, false, true});
    EXPECT_EQ(onlyMonitor[0].granted, false);
    EXPECT_EQ(onlyMonitor[1].granted, false);
    EXPECT_EQ(onlyMonitor[2].granted, true);
}

}  // namespace
}  // namespace quorvel
