#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "core/GlobalShortcuts.h"
#include "core/Logger.h"
#include "core/SettingsStore.h"
#include "core/async/Executor.h"
#include "desktop-targets/TargetProcess.h"
#include "fakes/FakeNotifier.h"
#include "platform/linux/x11/X11KeyInjector.h"
#include "platform/linux/x11/X11ShortcutGrabber.h"
#include "platform/linux/x11/X11Workspace.h"
#include "testing/LogCapture.h"
#include "testing/ManualExecutor.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::TargetProcess;
using quorvel::testing::waitUntil;

// The user's hands: keys pressed through XTest, as a keyboard would.
struct Keyboard {
    Display* d = XOpenDisplay(nullptr);
    ~Keyboard() {
        if (!d) return;
        XkbLockModifiers(d, XkbUseCoreKbd, LockMask | Mod2Mask, 0);
        XSync(d, False);
        XCloseDisplay(d);
    }
    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? True : False, CurrentTime);
        XSync(d, False);
    }
    void tap(KeySym sym) {
        key(sym, true);
        key(sym, false);
    }
};

class X11ShortcutGrabberTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = quorvel::testing::missingDesktop();
        ASSERT_TRUE(missing.empty()) << missing;
        ASSERT_TRUE(keyboard.d);
        grabber = X11ShortcutGrabber::open(exec);
        workspace = X11Workspace::open();
        ASSERT_TRUE(grabber && workspace) << "no X display with XInput 2.1";
        target = TargetProcess::start("gtk_text_target");
        ASSERT_TRUE(target && target->waitForStart());
        ASSERT_TRUE(waitUntil([&] { return workspace->frontmostApplicationPID() == target->pid(); }));
    }

    void makeShortcuts() {
        shortcuts = std::make_unique<GlobalShortcuts>(grabber, settings);
        for (const auto& slot : shortcuts->slots()) {
            const std::string name = slot.name;
            shortcuts->onKeyDown(name, [this, name] { heard.push_back(name + " down"); });
            shortcuts->onKeyUp(name, [this, name] { heard.push_back(name + " up"); });
        }
    }
    bool hear(std::size_t count) {
        return exec.runUntil([&] { return heard.size() >= count; }, 5s) && heard.size() == count;
    }
    // What the target has (markers left out) once it has taken a marker typed after
    // everything else, so nothing that was on its way is missed.
    std::string targetTextAfterMarker() {
        keyboard.tap(XK_period);
        ++markers;
        std::string text;
        EXPECT_TRUE(waitUntil([&] {
            text = target->text().value_or("");
            return static_cast<int>(std::count(text.begin(), text.end(), '.')) == markers;
        })) << text;
        exec.runUntilIdle();
        std::erase(text, '.');
        return text;
    }

    ManualExecutor exec;
    ScopedMainExecutor scope{exec};
    ScopedFakeNotifier notifier;
    LogCapture capture;
    InMemorySettingsStore settings;
    Keyboard keyboard;
    std::shared_ptr<X11ShortcutGrabber> grabber;
    std::shared_ptr<X11Workspace> workspace;
    std::unique_ptr<TargetProcess> target;
    std::unique_ptr<GlobalShortcuts> shortcuts;
    std::vector<std::string> heard;
    int markers = 0;
};

TEST_F(X11ShortcutGrabberTest, AHeldShortcutGivesOneDownAndOneUpWhateverTheLocks) {
    // Repeats would come every 20 ms after 100 ms while the key is held.
    XkbSetAutoRepeatRate(keyboard.d, XkbUseCoreKbd, 100, 20);
    XSync(keyboard.d, False);
    makeShortcuts();
    const struct {
        const char* name;
        unsigned locked;
    } cases[] = {{"no lock", 0}, {"Caps Lock", LockMask}, {"Num Lock", Mod2Mask}, {"both", LockMask | Mod2Mask}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        heard.clear();
        XkbLockModifiers(keyboard.d, XkbUseCoreKbd, LockMask | Mod2Mask, c.locked);
        keyboard.key(XK_Alt_L, true);
        keyboard.key(XK_z, true);
        ASSERT_TRUE(hear(1)) << heard.size();
        std::this_thread::sleep_for(400ms);  // long enough for many repeats
        keyboard.key(XK_z, false);
        keyboard.key(XK_Alt_L, false);
        ASSERT_TRUE(hear(2));
        EXPECT_EQ(heard, (std::vector<std::string>{"dictate down", "dictate up"}));
        EXPECT_EQ(targetTextAfterMarker(), "") << "the shortcut's key reached the target";
    }
    XkbSetAutoRepeatRate(keyboard.d, XkbUseCoreKbd, 660, 40);
    XSync(keyboard.d, False);
}

TEST_F(X11ShortcutGrabberTest, KeysTypedWhileTheShortcutIsHeldReachTheTarget) {
    settings.setString("shortcut.dictate", "F9");
    makeShortcuts();
    auto keys = X11KeyInjector::open();
    ASSERT_TRUE(keys);
    keyboard.key(XK_F9, true);
    ASSERT_TRUE(hear(1));
    ASSERT_TRUE(keys->typeString("typed while held"));
    EXPECT_TRUE(target->waitForText("typed while held")) << target->text().value_or("");
    keyboard.key(XK_F9, false);
    // The keyboard went back to the target, yet the release is heard.
    ASSERT_TRUE(hear(2));
    EXPECT_EQ(heard, (std::vector<std::string>{"dictate down", "dictate up"}));
}

TEST_F(X11ShortcutGrabberTest, ASuspendedOrReBoundSlotLeavesItsKeyToTheTarget) {
    settings.setString("shortcut.toggleMeeting", "Q");
    makeShortcuts();
    keyboard.tap(XK_q);
    ASSERT_TRUE(hear(2));
    EXPECT_EQ(targetTextAfterMarker(), "");

    shortcuts->suspend({"toggleMeeting"});
    keyboard.tap(XK_q);
    EXPECT_EQ(targetTextAfterMarker(), "q");
    EXPECT_EQ(heard.size(), 2u) << "a suspended slot heard its key";
    shortcuts->resume({"toggleMeeting"});
    keyboard.tap(XK_q);
    ASSERT_TRUE(hear(4));
    EXPECT_EQ(targetTextAfterMarker(), "q");

    shortcuts->setShortcut("toggleMeeting", Shortcut{"W", 0});
    keyboard.tap(XK_q);
    keyboard.tap(XK_w);
    ASSERT_TRUE(hear(6));
    EXPECT_EQ(targetTextAfterMarker(), "qq");
    for (std::size_t i = 0; i < heard.size(); ++i)
        EXPECT_EQ(heard[i], i % 2 ? "toggleMeeting up" : "toggleMeeting down");
}

// Alt goes down and up in the application in front while the shortcut's own key goes to us:
// whichever key the user lets go first, the application must not take it as a lone Alt tap
// (Qt then moves the focus to its menu bar, and the next live-typed keys would go there).
TEST_F(X11ShortcutGrabberTest, TheShortcutFiresNoAltShortcutInTheTarget) {
    makeShortcuts();
    for (const char* program : {"gtk_text_target", "qt_text_target"}) {
        for (bool altFirst : {false, true}) {
            SCOPED_TRACE(std::string(program) + (altFirst ? ", Alt let go first" : ", Z let go first"));
            target = TargetProcess::start(program, {"--alt-shortcuts"});
            ASSERT_TRUE(target && target->waitForStart());
            ASSERT_TRUE(waitUntil([&] { return workspace->frontmostApplicationPID() == target->pid(); }));
            heard.clear();
            markers = 0;
            keyboard.key(XK_Alt_L, true);
            keyboard.key(XK_z, true);
            ASSERT_TRUE(hear(1));
            keyboard.key(altFirst ? XK_Alt_L : XK_z, false);
            keyboard.key(altFirst ? XK_z : XK_Alt_L, false);
            ASSERT_TRUE(hear(2));
            EXPECT_EQ(targetTextAfterMarker(), "");
            EXPECT_EQ(target->shortcutsFired(), "");
            target->stop();
        }
    }
}

TEST_F(X11ShortcutGrabberTest, ACombinationAnotherClientHoldsIsAnnounced) {
    // Another application takes Ctrl+Alt+M first, with every lock state.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_TRUE(other);
    const KeyCode m = XKeysymToKeycode(other, XK_m);
    XGrabKey(other, m, AnyModifier, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    settings.setString("shortcut.toggleMeeting", "Ctrl+Alt+M");
    makeShortcuts();
    EXPECT_TRUE(shortcuts->isTaken("toggleMeeting"));
    EXPECT_FALSE(shortcuts->isTaken("dictate"));
    ASSERT_TRUE(exec.runUntil([&] { return notifier->posted().size() == 1; }, 5s));
    EXPECT_EQ(notifier->posted()[0].title, "Shortcut Unavailable");
    EXPECT_EQ(notifier->posted()[0].body,
              "Another application already uses Ctrl+Alt+M, so the \u201CStart/Stop Recording\u201D shortcut doesn't "
              "work. Choose another in Quorvel's Settings, on the General tab.");
    EXPECT_TRUE(capture.contains("Another application holds Ctrl+Alt+M", "Shortcuts"));

    // The other slots still work.
    keyboard.key(XK_Alt_L, true);
    keyboard.tap(XK_z);
    keyboard.key(XK_Alt_L, false);
    ASSERT_TRUE(hear(2));
    EXPECT_EQ(heard, (std::vector<std::string>{"dictate down", "dictate up"}));
    XCloseDisplay(other);
}

}  // namespace
}  // namespace quorvel
