// The indicator and the answer panel as real windows under Xvfb and openbox: shown and hidden, where they
// stand, that they never take the focus from the application in front, and where they take clicks.
// A screenshot of every state is kept under <build>/artefacts/panels/.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QToolButton>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/QtExecutor.h"
#include "app/panels/AnswerCardWindow.h"
#include "app/panels/IndicatorWindow.h"
#include "app/panels/Panels.h"
#include "desktop-targets/TargetProcess.h"
#include "dictation/DictationPill.h"
#include "meetings/AnswerPanel.h"

// Last: Xlib defines macros (None, Bool, Status) that Qt and GoogleTest headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

using namespace quorvel;
using namespace std::chrono_literals;
using Phase = DictationPill::Phase;
using Content = AnswerPanel::Content;

namespace {

QApplication& application() {
    static int argc = 1;
    static char name[] = "panels_desktop_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

Window activeWindow(Display* d) {
    Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    Window w = 0;
    if (XGetWindowProperty(d, DefaultRootWindow(d), active, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data && count == 1)
        w = *reinterpret_cast<Window*>(data);
    if (data) XFree(data);
    return w;
}

Window inputFocus(Display* d) {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(d, &w, &revert);
    return w;
}

// Xlib hands 32-bit properties over as longs.
std::optional<std::uint32_t> cardinal(Display* d, Window w, const char* name) {
    Atom atom = XInternAtom(d, name, False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::optional<std::uint32_t> value;
    if (XGetWindowProperty(d, w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && count == 1)
        value = static_cast<std::uint32_t>(*reinterpret_cast<long*>(data));
    if (data) XFree(data);
    return value;
}

struct Placement {
    bool viewable = false;
    QRect geometry;  // on the root window
};

Placement placement(Display* d, Window w) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, w, &attributes)) return {};
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return {attributes.map_state == IsViewable, QRect(x, y, attributes.width, attributes.height)};
}

// Whether the window takes pointer input anywhere (its input shape is not empty).
bool takesInput(Display* d, Window w) {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(d, w, ShapeInput, &count, &ordering);
    if (rects) XFree(rects);
    return count > 0;
}

bool acceptsFocusHint(Display* d, Window w) {
    XWMHints* hints = XGetWMHints(d, w);
    bool accepts = true;
    if (hints && (hints->flags & InputHint)) accepts = hints->input;
    if (hints) XFree(hints);
    return accepts;
}

template <class T>
T* topLevel() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = dynamic_cast<T*>(w)) return t;
    return nullptr;
}

class PanelsDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = quorvel::testing::missingDesktop();
        if (!missing.empty()) GTEST_SKIP() << missing;
        application();
        executor = std::make_unique<QtExecutor>();
        scope = std::make_unique<ScopedMainExecutor>(*executor);
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        target = quorvel::testing::TargetProcess::start("gtk_text_target", {"--text", "typed here"});
        ASSERT_NE(target, nullptr);
        ASSERT_TRUE(target->waitForStart());
        ASSERT_TRUE(pumpUntil([&] { return activeWindow(display) != 0; }, 5s));
        targetWindow = activeWindow(display);
        // GTK moves the focus onto a window of its own right after it is activated: wait until it rests.
        Window focus = inputFocus(display);
        auto since = std::chrono::steady_clock::now();
        pumpUntil(
            [&] {
                if (inputFocus(display) != focus) {
                    focus = inputFocus(display);
                    since = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - since > 300ms;
            },
            5s);
        targetFocus = focus;
        ASSERT_TRUE(sameClient(targetFocus, targetWindow)) << "the target holds the focus";
        artefacts = std::filesystem::path(std::getenv("QUORVEL_BUILD_DIR") ? std::getenv("QUORVEL_BUILD_DIR") : ".") /
                    "artefacts" / "panels";
        std::filesystem::create_directories(artefacts);
        DictationPill::reset();
        AnswerPanel::reset();
        installPanels();
    }
    void TearDown() override {
        DictationPill::reset();
        AnswerPanel::reset();
        pump(50ms);
        setIndicatorDesktop(nullptr);
        setAnswerPanelDesktop(nullptr);
        target.reset();
        if (display) XCloseDisplay(display);
        scope.reset();
        executor.reset();
    }

    void pump(std::chrono::milliseconds d) {
        pumpUntil([] { return false; }, d);
    }
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (display) XSync(display, False);
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
    }
    void movePointer(QPoint p) {
        XTestFakeMotionEvent(display, -1, p.x(), p.y(), 0);
        XSync(display, False);
        pumpUntil([&] { return QCursor::pos() == p; }, 2s);
    }
    void click(QPoint p) {
        movePointer(p);
        XTestFakeButtonEvent(display, 1, True, 0);
        XTestFakeButtonEvent(display, 1, False, 0);
        XSync(display, False);
        pump(150ms);
    }
    void screenshot(const std::string& name) {
        const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
        EXPECT_TRUE(shot.save(QString::fromStdString((artefacts / (name + ".png")).string())));
    }
    // Nothing a panel did moved the keyboard focus away from the target.
    void expectFocusKept(const std::string& when) {
        EXPECT_EQ(activeWindow(display), targetWindow) << "active window changed: " << when;
        const Window focus = inputFocus(display);
        EXPECT_TRUE(sameClient(focus, targetWindow))
            << "input focus went to window " << focus << " away from the target " << targetWindow << ": " << when;
    }
    // Both windows belong to the same X client (the resource-id base the server gave it).
    bool sameClient(Window a, Window b) const {
        const unsigned long mask = ~static_cast<unsigned long>(0x1FFFFF);
        return a != 0 && b != 0 && (a & mask) == (b & mask);
    }
    QRect available() const { return QGuiApplication::primaryScreen()->availableGeometry(); }

    std::unique_ptr<QtExecutor> executor;
    std::unique_ptr<ScopedMainExecutor> scope;
    Display* display = nullptr;
    std::unique_ptr<quorvel::testing::TargetProcess> target;
    Window targetWindow = 0;
    Window targetFocus = 0;
    std::filesystem::path artefacts;
};

}  // namespace

TEST_F(PanelsDesktopTest, TheIndicatorShowsEachPhaseAtTheBottomCentreWithoutTakingTheFocus) {
    movePointer({300, 200});
    DictationPill::showListening();
    auto* window = topLevel<IndicatorWindow>();
    ASSERT_NE(window, nullptr);
    const Window xid = static_cast<Window>(window->winId());
    ASSERT_TRUE(pumpUntil([&] { return placement(display, xid).viewable; }, 5s));
    for (int i = 0; i < 18; ++i) DictationPill::pushLevel(float(i % 6) / 5);
    pump(200ms);

    const QRect a = available();
    const QRect expected(a.x() + a.width() / 2 - 210, a.y() + a.height() - 12 - 70, 420, 70);
    EXPECT_EQ(placement(display, xid).geometry, expected);
    EXPECT_EQ(cardinal(display, xid, "_NET_WM_DESKTOP"), 0xFFFFFFFFu) << "on every desktop";
    EXPECT_FALSE(acceptsFocusHint(display, xid));
    expectFocusKept("listening");
    screenshot("indicator-listening");

    struct Step {
        const char* name;
        std::function<void()> act;
    };
    const std::vector<Step> steps{
        {"indicator-stopped", [] { DictationPill::hideControls(); }},
        {"indicator-working", [] { DictationPill::show(Phase::working()); }},
        {"indicator-success", [] { DictationPill::show(Phase::success()); }},
        {"indicator-copied", [] { DictationPill::show(Phase::copied("Copied. Press Ctrl+V to paste")); }},
        {"indicator-error", [] { DictationPill::show(Phase::error("No speech detected")); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        pump(350ms);
        EXPECT_TRUE(placement(display, xid).viewable);
        EXPECT_EQ(placement(display, xid).geometry, expected) << "the panel keeps its place";
        EXPECT_FALSE(takesInput(display, xid)) << "clicks pass through in this phase";
        expectFocusKept(step.name);
        screenshot(step.name);
    }

    DictationPill::hide(0ms);
    EXPECT_TRUE(pumpUntil([&] { return !placement(display, xid).viewable; }, 3s)) << "closed after the fade";
    EXPECT_EQ(DictationPill::panel(), nullptr);
    expectFocusKept("hidden");
    screenshot("indicator-hidden");
}

TEST_F(PanelsDesktopTest, WhileListeningTheStopButtonTakesAClickWithoutActivatingAndTheRestLetsClicksThrough) {
    int stops = 0, cancels = 0;
    setIndicatorDesktop(std::make_shared<QtIndicatorDesktop>(IndicatorActions{[&] { ++cancels; }, [&] { ++stops; }}));
    movePointer({640, 100});
    DictationPill::showListening();
    auto* window = topLevel<IndicatorWindow>();
    ASSERT_NE(window, nullptr);
    const Window xid = static_cast<Window>(window->winId());
    ASSERT_TRUE(pumpUntil([&] { return placement(display, xid).viewable; }, 5s));
    pump(300ms);

    const Rect frame = DictationPill::panelFrame();
    const Rect pill = DictationPill::model().pillFrame;
    ASSERT_GT(pill.width, 0);
    // The Stop button: the pill's last 22 points inside its 14-point padding.
    const QPoint stop(int(frame.x + pill.right() - 14 - 11), int(frame.y + pill.y + pill.height / 2));
    const QPoint beside(int(frame.x + 10), int(frame.y + 10));

    movePointer(beside);
    DictationPill::pushLevel(0.5f);
    pump(50ms);
    EXPECT_FALSE(takesInput(display, xid)) << "away from the pill, clicks go to the windows below";

    movePointer(stop);
    DictationPill::pushLevel(0.5f);
    pump(50ms);
    EXPECT_TRUE(takesInput(display, xid)) << "over the pill, the panel takes the click";
    screenshot("indicator-pointer-over-stop");
    click(stop);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(cancels, 0);
    expectFocusKept("after clicking Stop");

    DictationPill::hideControls();
    DictationPill::pushLevel(0.5f);
    pump(50ms);
    EXPECT_FALSE(takesInput(display, xid)) << "after Stop every click passes through";
    click(stop);
    EXPECT_EQ(stops, 1);
}

TEST_F(PanelsDesktopTest, TheAnswerPanelShowsEachCardAtTheTopCentreGrowingDownwardsWithoutTakingTheFocus) {
    movePointer({900, 500});
    AnswerPanel::show(Content::listening());
    auto* window = topLevel<AnswerCardWindow>();
    ASSERT_NE(window, nullptr);
    const Window xid = static_cast<Window>(window->winId());
    ASSERT_TRUE(pumpUntil([&] { return placement(display, xid).viewable; }, 5s));
    pump(100ms);

    const QRect a = available();
    const auto expectTopCentre = [&](const char* when) {
        const QRect g = placement(display, xid).geometry;
        EXPECT_EQ(g.width(), 476) << when;
        EXPECT_EQ(g.x(), a.x() + a.width() / 2 - 238) << when;
        EXPECT_EQ(g.y(), a.y() + 8) << when;
        return g.height();
    };
    const int listeningHeight = expectTopCentre("listening");
    EXPECT_EQ(cardinal(display, xid, "_NET_WM_DESKTOP"), 0xFFFFFFFFu) << "on every desktop";
    EXPECT_FALSE(acceptsFocusHint(display, xid));
    expectFocusKept("listening");
    screenshot("answer-listening");

    AnswerPanel::show(Content::working("What does the rollout look like for the teams in Berlin and Lisbon?"));
    pump(200ms);
    expectFocusKept("working");
    screenshot("answer-working");

    std::string reply = "Say: we roll out in two waves, Berlin first.";
    for (int i = 0; i < 40; ++i) reply += "\n- point " + std::to_string(i + 1) + " of a long answer";
    std::string question;
    for (int i = 0; i < 30; ++i) question += "and what about the other team ";
    AnswerPanel::show(Content::answer(question, reply, 2.46));
    pump(200ms);
    const int answerHeight = expectTopCentre("answer");
    EXPECT_GT(answerHeight, listeningHeight) << "a longer card grows downwards";
    EXPECT_EQ(window->bodyText().count('\n') + 1, 14) << "the reply is cut at 14 lines";
    EXPECT_TRUE(window->bodyText().endsWith(QChar(0x2026)));
    EXPECT_EQ(window->questionText().count('\n') + 1, 2) << "the question is cut at 2 lines";
    EXPECT_TRUE(window->statusText().startsWith("Suggested reply · 2"));
    EXPECT_TRUE(window->statusText().endsWith(" s"));
    expectFocusKept("answer");
    screenshot("answer-reply");

    movePointer({100, 700});  // the panel stays on its screen and in its window
    AnswerPanel::show(Content::error("The request timed out."));
    pump(200ms);
    expectTopCentre("error");
    EXPECT_EQ(topLevel<AnswerCardWindow>(), window);
    EXPECT_EQ(window->bodyText(), "The request timed out.");
    expectFocusKept("error");
    screenshot("answer-error");

    AnswerPanel::hide();
    EXPECT_TRUE(pumpUntil([&] { return !placement(display, xid).viewable; }, 3s));
    expectFocusKept("hidden");
}

TEST_F(PanelsDesktopTest, AnswerLastTakesAClickWhileTheMeetingAppKeepsTheFocus) {
    QtAnswerPanelDesktop desktop;
    auto window = desktop.makePanel();
    int asked = 0;
    window->setContent(Content::listening(), [&] { ++asked; });
    const Size size = window->fittingSize();
    window->setFrame({400, 8, size.width, size.height});
    auto* card = topLevel<AnswerCardWindow>();
    ASSERT_NE(card, nullptr);
    const Window xid = static_cast<Window>(card->winId());
    ASSERT_TRUE(pumpUntil([&] { return placement(display, xid).viewable; }, 5s));
    pump(100ms);
    QWidget* button = nullptr;
    for (auto* b : card->findChildren<QToolButton*>())
        if (b->text() == "Answer last") button = b;
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->toolTip(), "Suggest a reply to the last thing said");
    click(button->mapToGlobal(button->rect().center()));
    EXPECT_EQ(asked, 1);
    expectFocusKept("after clicking Answer last");
    window->orderOut();
}
