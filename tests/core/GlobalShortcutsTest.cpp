#include <gtest/gtest.h>

#include <thread>

#include "core/GlobalShortcuts.h"
#include "core/Logger.h"
#include "core/SettingsStore.h"
#include "core/async/Executor.h"
#include "fakes/FakeNotifier.h"
#include "fakes/core/FakeShortcutGrabber.h"
#include "testing/LogCapture.h"
#include "testing/ManualExecutor.h"

using namespace quorvel;

namespace {

struct GlobalShortcutsTest : ::testing::Test {
    ManualExecutor exec;
    ScopedMainExecutor scope{exec};
    ScopedFakeNotifier notifier;
    LogCapture capture;
    InMemorySettingsStore settings;
    std::shared_ptr<FakeShortcutGrabber> grabber = std::make_shared<FakeShortcutGrabber>();
    std::vector<std::string> heard;

    std::unique_ptr<GlobalShortcuts> make() {
        auto shortcuts = std::make_unique<GlobalShortcuts>(grabber, settings);
        for (const auto& slot : shortcuts->slots()) {
            const std::string name = slot.name;
            shortcuts->onKeyDown(name, [this, name] { heard.push_back(name + " down"); });
            shortcuts->onKeyUp(name, [this, name] { heard.push_back(name + " up"); });
        }
        return shortcuts;
    }
    void tap(const std::string& text) {
        grabber->press(text);
        grabber->release(text);
    }
};

TEST_F(GlobalShortcutsTest, StoredValuesDecideEachSlot) {
    struct Case {
        std::optional<SettingValue> stored;
        std::optional<Shortcut> expected;
    };
    const Case cases[] = {
        {std::nullopt, Shortcut{"Z", Shortcut::alt}},                                // nothing stored: the default
        {SettingValue{std::string()}, std::nullopt},                                 // cleared stays cleared
        {SettingValue{std::string("Alt+Space")}, Shortcut{"Space", Shortcut::alt}},  // kept as the user chose
        {SettingValue{std::string("Ctrl+Alt")}, std::nullopt},                       // names no key
        {SettingValue{std::int64_t{49}}, std::nullopt},                              // wrong type
    };
    for (const auto& c : cases) {
        if (c.stored) settings.setValue("shortcut.dictate", *c.stored);
        else settings.removeValue("shortcut.dictate");
        auto shortcuts = make();
        EXPECT_EQ(shortcuts->shortcut("dictate"), c.expected);
        std::set<std::string> expectedGrabs;
        if (c.expected) expectedGrabs.insert(c.expected->toString());
        EXPECT_EQ(grabber->grabbed, expectedGrabs);
    }
    // What names no key is left as it was, and said once.
    EXPECT_EQ(settings.value("shortcut.dictate"), SettingValue{std::int64_t{49}});
    EXPECT_EQ(capture.count("The stored shortcut of dictate names no key"), 2u);
    EXPECT_FALSE(make()->shortcut("toggleMeeting"));
}

TEST_F(GlobalShortcutsTest, OnePressGivesOneDownAndOneUp) {
    auto shortcuts = make();
    grabber->press("Alt+Z");
    grabber->press("Alt+Z");  // a repeat that slipped through
    grabber->release("Alt+Z");
    grabber->release("Alt+Z");
    EXPECT_EQ(heard, (std::vector<std::string>{"dictate down", "dictate up"}));
}

TEST_F(GlobalShortcutsTest, OneCombinationServesEverySlotThatHasIt) {
    auto shortcuts = make();
    shortcuts->setShortcut("toggleMeeting", Shortcut{"Z", Shortcut::alt});
    EXPECT_EQ(grabber->grabbed, (std::set<std::string>{"Alt+Z"}));
    tap("Alt+Z");
    EXPECT_EQ(heard,
              (std::vector<std::string>{"dictate down", "toggleMeeting down", "dictate up", "toggleMeeting up"}));
    // Clearing one slot leaves the combination with the other.
    shortcuts->clear("dictate");
    EXPECT_EQ(settings.stringValue("shortcut.dictate"), "");
    heard.clear();
    tap("Alt+Z");
    EXPECT_EQ(heard, (std::vector<std::string>{"toggleMeeting down", "toggleMeeting up"}));
    shortcuts->clear("toggleMeeting");
    EXPECT_TRUE(grabber->grabbed.empty());
}

TEST_F(GlobalShortcutsTest, ASuspendedSlotHearsNothingUntilResumed) {
    auto shortcuts = make();
    shortcuts->setShortcut("toggleMeeting", Shortcut{"M", Shortcut::control | Shortcut::alt});
    shortcuts->suspend({"toggleMeeting"});
    shortcuts->suspend({"toggleMeeting"});
    EXPECT_EQ(grabber->grabbed, (std::set<std::string>{"Alt+Z"}));
    EXPECT_FALSE(grabber->press("Ctrl+Alt+M"));
    shortcuts->resume({"toggleMeeting"});
    EXPECT_FALSE(grabber->press("Ctrl+Alt+M"));  // suspensions nest
    shortcuts->resume({"toggleMeeting"});
    tap("Ctrl+Alt+M");
    EXPECT_EQ(heard, (std::vector<std::string>{"toggleMeeting down", "toggleMeeting up"}));
}

TEST_F(GlobalShortcutsTest, ASlotSuspendedWhileHeldStillHearsItsKeyUp) {
    // Otherwise a held dictation would never end.
    auto shortcuts = make();
    grabber->press("Alt+Z");
    {
        auto recording = shortcuts->suspendAllForRecording();
        EXPECT_TRUE(grabber->grabbed.empty());
        grabber->release("Alt+Z");
        EXPECT_FALSE(grabber->press("Alt+Z"));
    }
    EXPECT_EQ(grabber->grabbed, (std::set<std::string>{"Alt+Z"}));
    EXPECT_EQ(heard, (std::vector<std::string>{"dictate down", "dictate up"}));
}

TEST_F(GlobalShortcutsTest, ReBindingMovesTheGrabAndTellsObservers) {
    auto shortcuts = make();
    int changes = 0;
    auto watch = shortcuts->observe("dictate", [&] { ++changes; });
    shortcuts->setShortcut("dictate", Shortcut{"D", Shortcut::super});
    EXPECT_EQ(grabber->grabbed, (std::set<std::string>{"Meta+D"}));
    EXPECT_FALSE(grabber->press("Alt+Z"));
    tap("Meta+D");
    // A change made elsewhere (the settings file, another window) is followed too.
    settings.setString("shortcut.dictate", "F9");
    EXPECT_EQ(grabber->grabbed, (std::set<std::string>{"F9"}));
    tap("F9");
    EXPECT_EQ(heard, (std::vector<std::string>{"dictate down", "dictate up", "dictate down", "dictate up"}));
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(settings.stringValue("shortcut.dictate"), "F9");
}

// Settings observers run on the writer's thread: the grabs change only on the owner's thread, and a change
// that arrives while the layer is being destroyed touches nothing of it.
TEST_F(GlobalShortcutsTest, AWriteOnAnotherThreadMovesTheGrabOnTheOwnersThread) {
    for (const bool destroyFirst : {false, true}) {
        auto shortcuts = make();
        std::thread writer([&] { settings.setString("shortcut.dictate", "F9"); });
        writer.join();
        EXPECT_EQ(grabber->grabbed, (std::set<std::string>{"Alt+Z"})) << "grabbed on the writer's thread";
        if (destroyFirst) shortcuts.reset();
        exec.runUntilIdle();
        EXPECT_EQ(grabber->grabbed, destroyFirst ? std::set<std::string>{} : std::set<std::string>{"F9"});
        shortcuts.reset();
        settings.removeValue("shortcut.dictate");
    }
}

TEST_F(GlobalShortcutsTest, ACombinationHeldElsewhereIsLoggedAndAnnouncedOnce) {
    grabber->takenElsewhere = {"Alt+Z", "Ctrl+Alt+M"};
    settings.setString("shortcut.toggleMeeting", "Ctrl+Alt+M");
    settings.setString("shortcut.toggleDictation", "Ctrl+Alt+M");
    auto shortcuts = make();
    EXPECT_TRUE(shortcuts->isTaken("dictate"));
    EXPECT_TRUE(shortcuts->isTaken("toggleMeeting"));
    ASSERT_TRUE(exec.runUntil([&] { return notifier->posted().size() == 2; }));
    auto posted = notifier->posted();
    std::sort(posted.begin(), posted.end(), [](auto& a, auto& b) { return a.body < b.body; });
    EXPECT_EQ(posted[0].title, "Shortcut Unavailable");
    EXPECT_EQ(posted[0].body,
              "Another application already uses Alt+Z, so the \u201CHold to Dictate\u201D shortcut doesn't work. "
              "Choose another in Quorvel's Settings, on the General tab.");
    EXPECT_EQ(posted[1].body,
              "Another application already uses Ctrl+Alt+M, so the \u201CStart/Stop Dictation\u201D and "
              "\u201CStart/Stop Recording\u201D shortcuts don't work. Choose another in Quorvel's Settings, on the "
              "General tab.");
    EXPECT_TRUE(capture.contains("Another application holds Alt+Z", "Shortcuts"));

    // Opening and closing the menu tries again, but says nothing new.
    shortcuts->suspend({"toggleMeeting", "toggleDictation"});
    shortcuts->resume({"toggleMeeting", "toggleDictation"});
    EXPECT_EQ(grabber->grabCalls, 3);
    // Once freed elsewhere, a re-bind to it works.
    grabber->takenElsewhere.clear();
    shortcuts->setShortcut("dictate", Shortcut{"Z", Shortcut::alt | Shortcut::shift});
    shortcuts->setShortcut("dictate", Shortcut{"Z", Shortcut::alt});
    EXPECT_FALSE(shortcuts->isTaken("dictate"));
    tap("Alt+Z");
    EXPECT_EQ(heard, (std::vector<std::string>{"dictate down", "dictate up"}));
    exec.runUntilIdle();
    EXPECT_EQ(notifier->posted().size(), 2u);
}

TEST_F(GlobalShortcutsTest, HandlersMayChangeTheSlotsAndTheLayerGivesEverythingBackAtTheEnd) {
    auto shortcuts = make();
    shortcuts->onKeyDown("dictate", [&] { shortcuts->suspend({"dictate"}); });
    tap("Alt+Z");
    EXPECT_EQ(heard, (std::vector<std::string>{"dictate down", "dictate up"}));
    shortcuts->resume({"dictate"});
    shortcuts.reset();
    EXPECT_TRUE(grabber->grabbed.empty());
    EXPECT_FALSE(grabber->listener);
}

}  // namespace
