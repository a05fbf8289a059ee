// The Settings window on the test display: the General tab's recorders against real key grabs, its
// permission rows read from the private sound server and accessibility bus, and a screenshot of each
// tab kept under <build>/artefacts/settings/.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "app/QtExecutor.h"
#include "app/StatusIcons.h"
#include "core/GlobalShortcuts.h"
#include "core/SettingsStore.h"
#include "dictation/AccessibilityTrust.h"
#include "fakes/audio/FakeSpeechRecognizer.h"
#include "platform/linux/atspi/AtspiAccessibilityTrust.h"
#include "platform/linux/pulse/PulseCaptureBackend.h"
#include "settings/AboutSettingsTab.h"
#include "settings/GeneralSettingsTab.h"
#include "settings/SettingsView.h"
#include "settings/ShortcutRecorder.h"
#include "settings/X11Keys.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        if (done()) return true;
        QTest::qWait(20);
    }
    return done();
}

void keepScreenshot(QWidget* widget, const QString& name) {
    const char* build = std::getenv("QUORVEL_BUILD_DIR");
    QDir dir((build ? QString(build) : QDir::tempPath()) + "/artefacts/settings");
    dir.mkpath(".");
    ASSERT_TRUE(widget->grab().save(dir.filePath(name + ".png")));
}

struct SettingsDesktopTest : ::testing::Test {
    QtExecutor executor;
    ScopedMainExecutor mainScope{executor};
    std::shared_ptr<InMemorySettingsStore> settings = std::make_shared<InMemorySettingsStore>();
    ScopedFakeSpeechRecognizer speech;
    std::unique_ptr<GlobalShortcuts> shortcuts;
    std::unique_ptr<SettingsView> view;
    std::vector<std::string> heard;

    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tools/test-services";
        QCoreApplication::setApplicationVersion(QUORVEL_VERSION);
        QApplication::setWindowIcon(StatusIcons::applicationIcon());
        SettingsStore::setShared(settings);
        settings->setString(SettingsKeys::shortcut("dictate"), "Alt+Z");
        speech->locales = {"en-US", "de-DE", "fr-FR"};
        installPulseCaptureBackends();
        setAccessibilityTrust(std::make_shared<AtspiAccessibilityTrust>([] { return true; }));
        shortcuts = testing::makeX11Shortcuts(executor, *settings);
        ASSERT_TRUE(shortcuts) << "no XInput 2.1 on the test display";
        for (const auto& slot : shortcuts->slots()) {
            const std::string name = slot.name;
            shortcuts->onKeyDown(name, [this, name] { heard.push_back(name + " down"); });
            shortcuts->onKeyUp(name, [this, name] { heard.push_back(name + " up"); });
        }
        SettingsView::Tabs tabs;
        GlobalShortcuts* slots = shortcuts.get();
        tabs.general = [slots] { return new GeneralSettingsTab(slots); };
        tabs.about = [] { return new AboutSettingsTab(AboutSettingsTab::currentVersion()); };
        view = std::make_unique<SettingsView>(tabs);
        view->setWindowTitle("Quorvel Settings");
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    void TearDown() override {
        view.reset();
        shortcuts.reset();
        waitFor([] { return false; }, 200ms);  // background readings finish before the fakes go
        setAccessibilityTrust(nullptr);
        setCaptureBackendFactory(nullptr);
        SettingsStore::setShared(nullptr);
    }

    ShortcutRecorder* recorder(const std::string& slot) {
        return view->findChild<ShortcutRecorder*>(QString::fromStdString("recorder." + slot));
    }
    QLabel* status(const char* title) {
        auto* row = view->findChild<QWidget*>(QString("permission.") + title);
        return row ? row->findChild<QLabel*>("status") : nullptr;
    }
};

TEST_F(SettingsDesktopTest, RecorderGivesTheGrabsBackWhileListeningAndTakesThemAgain) {
    ASSERT_TRUE(waitFor([] { return !testing::altChordIsFree("z"); })) << "Alt+Z was never grabbed";

    recorder("toggleMeeting")->findChild<QPushButton*>()->click();
    ASSERT_TRUE(recorder("toggleMeeting")->isRecording());
    // Every other client may take the chord now: nothing of ours holds it.
    ASSERT_TRUE(waitFor([] { return testing::altChordIsFree("z"); }));

    // The very chord "dictate" holds reaches the recorder, and dictation hears nothing of it.
    testing::tapAltChord("z");
    ASSERT_TRUE(waitFor([&] { return !recorder("toggleMeeting")->isRecording(); })) << "the recorder heard no keys";
    EXPECT_EQ(settings->stringValue(SettingsKeys::shortcut("toggleMeeting")), "Alt+Z");
    EXPECT_EQ(settings->stringValue(SettingsKeys::shortcut("dictate")), "Alt+Z");
    EXPECT_TRUE(heard.empty());

    // The grabs are back, and the one chord serves both slots.
    ASSERT_TRUE(waitFor([] { return !testing::altChordIsFree("z"); }));
    testing::tapAltChord("z");
    ASSERT_TRUE(waitFor([&] { return heard.size() >= 4; }));
    EXPECT_EQ(heard,
              (std::vector<std::string>{"dictate down", "toggleMeeting down", "dictate up", "toggleMeeting up"}));
}

TEST_F(SettingsDesktopTest, EachTabOnTheDisplay) {
    // The test services run a sound server with a microphone and an output, and the accessibility bus.
    ASSERT_TRUE(waitFor([&] { return status("Microphone") && status("Microphone")->isVisible(); }));
    EXPECT_EQ(status("Microphone")->text(), "Allowed");
    EXPECT_EQ(status("System Audio Recording")->text(), "Allowed");
    ASSERT_TRUE(waitFor([&] {
        auto* picker = view->findChild<QWidget*>("languagePicker");
        return picker && view->findChild<QComboBox*>("languagePicker")->count() == 4;
    }));
    keepScreenshot(view.get(), "settings-general");
    // The whole tab, scrolled content included.
    auto* general = view->tabs()->widget(0)->findChild<QScrollArea*>();
    ASSERT_NE(general, nullptr);
    general->widget()->resize(general->widget()->width(), general->widget()->sizeHint().height());
    keepScreenshot(general->widget(), "settings-general-full");

    view->tabs()->setCurrentIndex(2);
    ASSERT_TRUE(waitFor([&] { return view->findChild<QLabel*>("version") != nullptr; }));
    EXPECT_EQ(view->findChild<QLabel*>("version")->text(), QString("Version ") + QUORVEL_VERSION);
    keepScreenshot(view.get(), "settings-about");
}

}  // namespace
}  // namespace quorvel
