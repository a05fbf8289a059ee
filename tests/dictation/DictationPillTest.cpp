#include "dictation/DictationPill.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/async/Executor.h"
#include "dictation/DictationIndicator.h"
#include "fakes/dictation/FakeIndicatorDesktop.h"
#include "testing/ManualExecutor.h"

using namespace quorvel;
using namespace std::chrono_literals;
using Phase = DictationPill::Phase;

namespace {

struct DictationPillTest : ::testing::Test {
    ManualExecutor exec;
    ScopedMainExecutor scope{exec};
    std::shared_ptr<FakeIndicatorDesktop> desktop = std::make_shared<FakeIndicatorDesktop>();
    std::shared_ptr<IndicatorDesktop> previous;

    void SetUp() override {
        DictationPill::reset();
        previous = setIndicatorDesktop(desktop);
    }
    void TearDown() override {
        DictationPill::reset();
        exec.runUntilIdle();
        setIndicatorDesktop(previous);
    }

    std::optional<Phase> phase() const { return DictationPill::model().phase.get(); }
    const std::vector<float>& levels() const { return DictationPill::model().levels.get(); }

    // An outcome as the dictation controller shows it.
    void flash(const Phase& message, Duration delay) {
        switch (message.kind) {
        case Phase::Kind::copied: DictationIndicator::flashCopied(message.message, delay); break;
        case Phase::Kind::error: DictationIndicator::flashError(message.message, delay); break;
        case Phase::Kind::success:
            DictationIndicator::showSuccess();
            DictationIndicator::hideAfter(delay);
            break;
        default: FAIL() << "not an outcome";
        }
        exec.runUntilIdle();
    }
};

}  // namespace

TEST_F(DictationPillTest, PanelStandsCentredJustAboveTheBottomOfTheScreenUnderThePointer) {
    const Screen left{{0, 0, 1280, 800}, {0, 0, 1280, 760}, true};
    const Screen right{{1280, 0, 1920, 1080}, {1280, 30, 1920, 990}, false};  // a top bar and a dock
    struct Case {
        const char* name;
        std::vector<Screen> screens;
        Point pointer;
        Rect expected;
    };
    const std::vector<Case> cases{
        {"pointer on the main screen", {left, right}, {10, 10}, {430, 678, 420, 70}},
        {"pointer on the second screen", {left, right}, {2000, 500}, {2030, 938, 420, 70}},
        {"pointer on the right edge belongs to the next screen", {left, right}, {1280, 0}, {2030, 938, 420, 70}},
        {"pointer outside every screen: the main one", {right, left}, {-50, -50}, {430, 678, 420, 70}},
        {"no screen at all: a zero visible frame", {}, {0, 0}, {-210, -82, 420, 70}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DictationPill::reset();
        desktop->panels.clear();
        desktop->screenList = c.screens;
        desktop->pointer = c.pointer;
        DictationPill::showListening();
        ASSERT_EQ(desktop->panels.size(), 1u);
        EXPECT_EQ(desktop->panels[0]->frame, c.expected);
        EXPECT_EQ(DictationPill::panelFrame(), c.expected);
    }
}

TEST_F(DictationPillTest, EachOutcomeStaysForItsDelayThenFadesAndThePanelCloses) {
    struct Case {
        Phase phase;
        Duration delay;
    };
    const std::vector<Case> cases{
        {Phase::success(), 700ms},
        {Phase::copied("Copied. Press Ctrl+V to paste"), 3s},
        {Phase::error("Microphone access is off."), 2500ms},
        {Phase::success(), 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.phase.kind) << " after "
                                          << std::chrono::duration<double>(c.delay).count() << " s");
        DictationPill::reset();
        desktop->panels.clear();
        DictationPill::showListening();
        DictationPill::hideControls();
        flash(c.phase, c.delay);
        if (c.delay > 0ms) {
            exec.advance(c.delay - 1ms);
            EXPECT_EQ(phase(), c.phase);
            exec.advance(1ms);
        }
        exec.runUntilIdle();
        EXPECT_EQ(phase(), std::nullopt) << "the pill goes at the delay";
        ASSERT_NE(DictationPill::panel(), nullptr) << "the empty panel stays while the pill fades";
        exec.advance(299ms);
        EXPECT_NE(DictationPill::panel(), nullptr);
        exec.advance(1ms);
        EXPECT_EQ(DictationPill::panel(), nullptr);
        ASSERT_EQ(desktop->panels.size(), 1u) << "one panel served the whole dictation";
        EXPECT_TRUE(desktop->panels[0]->orderedOut);
    }
}

TEST_F(DictationPillTest, ANewDictationDuringAPendingHideReusesThePanelWithFreshLevelsAndButtons) {
    // During the delay, and during the fade after the pill went.
    for (Duration at : {Duration(1s), Duration(3100ms)}) {
        SCOPED_TRACE(std::chrono::duration<double>(at).count());
        DictationPill::reset();
        desktop->panels.clear();
        DictationPill::showListening();
        DictationPill::pushLevel(0.5f);
        DictationPill::hideControls();
        flash(Phase::copied("Copied"), 3s);
        exec.advance(at);

        DictationPill::showListening();
        exec.advance(10s);
        EXPECT_EQ(phase(), Phase::listening()) << "the earlier hide no longer removes the pill";
        EXPECT_EQ(levels(), std::vector<float>(18, 0.0f));
        EXPECT_TRUE(DictationPill::model().showsControls.get());
        ASSERT_NE(DictationPill::panel(), nullptr);
        EXPECT_EQ(desktop->panels.size(), 1u);
        EXPECT_EQ(desktop->openPanels(), 1);
    }
}

TEST_F(DictationPillTest, AMessageDuringAnotherMessagesHideGetsItsOwnDelay) {
    flash(Phase::copied("Copied"), 3s);
    exec.advance(2s);
    flash(Phase::error("Dictation failed"), 2500ms);
    exec.advance(1s);  // the copied message's delay has passed
    EXPECT_EQ(phase(), Phase::error("Dictation failed"));
    exec.advance(1499ms);
    EXPECT_EQ(phase(), Phase::error("Dictation failed"));
    exec.advance(1ms);
    EXPECT_EQ(phase(), std::nullopt);
    exec.advance(300ms);
    EXPECT_EQ(DictationPill::panel(), nullptr);
    EXPECT_EQ(desktop->panels.size(), 1u);
}

TEST_F(DictationPillTest, AMessageWithoutADictationMakesItsOwnPanelAndALaterOneComesUnderTheNewPointer) {
    flash(Phase::error("Microphone access is off."), 2500ms);
    exec.advance(2800ms);
    EXPECT_EQ(DictationPill::panel(), nullptr);

    desktop->screenList.push_back({{1280, 0, 1280, 800}, {1280, 0, 1280, 800}, false});
    desktop->pointer = {1500, 400};
    DictationPill::showListening();
    ASSERT_EQ(desktop->panels.size(), 2u);
    EXPECT_EQ(desktop->panels[1]->frame.x, 1280 + 640 - 210);
    desktop->pointer = {100, 100};  // the panel keeps its place
    DictationPill::pushLevel(0.2f);
    EXPECT_EQ(DictationPill::panelFrame().x, 1280 + 640 - 210);
}

TEST_F(DictationPillTest, LevelsScrollLeftKeepingEighteenAndAreIgnoredUnlessListening) {
    DictationPill::pushLevel(0.9f);  // no pill
    EXPECT_EQ(levels(), std::vector<float>(18, 0.0f));

    DictationPill::showListening();
    for (int i = 1; i <= 20; ++i) DictationPill::pushLevel(static_cast<float>(i) / 20);
    std::vector<float> expected;
    for (int i = 3; i <= 20; ++i) expected.push_back(static_cast<float>(i) / 20);
    EXPECT_EQ(levels(), expected);

    for (const Phase& other : {Phase::working(), Phase::success(), Phase::error("x"), Phase::copied("y")}) {
        DictationPill::show(other);
        DictationPill::pushLevel(0.0f);
        EXPECT_EQ(levels(), expected);
    }
    DictationPill::show(std::nullopt);
    DictationPill::pushLevel(0.0f);
    EXPECT_EQ(levels(), expected);
}

TEST_F(DictationPillTest, TheLevelHistoryNotifiesItsViewOncePerLevel) {
    DictationPill::showListening();
    int changes = 0;
    auto watching = DictationPill::model().levels.observe([&](const std::vector<float>&) { ++changes; });
    DictationPill::pushLevel(0.3f);
    DictationPill::pushLevel(0.3f);  // the same value still scrolls the bars
    EXPECT_EQ(changes, 2);
}

TEST_F(DictationPillTest, ClicksAreTakenOnlyOverThePillWhileItsButtonsShow) {
    DictationPill::showListening();
    // The view lays the pill out at the bottom centre of the 420 x 70 panel.
    DictationPill::model().pillFrame = {110, 28, 200, 34};
    const Rect panel = DictationPill::panelFrame();
    const Point overPill{panel.x + 150, panel.y + 40};
    const Point besidePill{panel.x + 20, panel.y + 40};
    const Point belowPill{panel.x + 150, panel.y + 62};  // the pill's bottom edge is outside
    auto& record = *desktop->panels.at(0);
    EXPECT_TRUE(record.ignoresMouse) << "a new panel lets clicks through";

    struct Step {
        const char* name;
        std::function<void()> act;
        Point pointer;
        bool ignores;
    };
    const std::vector<Step> steps{
        {"pointer over the pill", [] {}, overPill, false},
        {"pointer beside it", [] {}, besidePill, true},
        {"pointer under its lower edge", [] {}, belowPill, true},
        {"back over the pill", [] {}, overPill, false},
        {"stopped: the buttons go", [] { DictationPill::hideControls(); }, overPill, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        s.act();
        desktop->pointer = s.pointer;
        DictationPill::pushLevel(0.1f);
        EXPECT_EQ(record.ignoresMouse, s.ignores);
    }

    DictationPill::showListening();
    desktop->pointer = overPill;
    DictationPill::pushLevel(0.1f);
    EXPECT_FALSE(record.ignoresMouse);
    for (const Phase& other : {Phase::working(), Phase::success(), Phase::error("x"), Phase::copied("y")}) {
        DictationPill::showListening();
        DictationPill::pushLevel(0.1f);
        ASSERT_FALSE(record.ignoresMouse);
        DictationPill::show(other);
        EXPECT_TRUE(record.ignoresMouse) << static_cast<int>(other.kind);
    }
}

TEST_F(DictationPillTest, ReducedMotionTurnsPhaseAnimationsOff) {
    DictationPill::showListening();
    EXPECT_TRUE(DictationPill::model().animatesChanges);
    desktop->reducesMotion = true;
    DictationPill::show(Phase::working());
    EXPECT_FALSE(DictationPill::model().animatesChanges);
    EXPECT_EQ(phase(), Phase::working());
}

TEST_F(DictationPillTest, PhasesCompareTheirMessages) {
    EXPECT_EQ(Phase::copied("a"), Phase::copied("a"));
    EXPECT_NE(Phase::copied("a"), Phase::copied("b"));
    EXPECT_NE(Phase::copied("a"), Phase::error("a"));
    int changes = 0;
    auto watching = DictationPill::model().phase.observe([&](const auto&) { ++changes; });
    DictationPill::show(Phase::error("a"));
    DictationPill::show(Phase::error("a"));
    DictationPill::show(Phase::error("b"));
    EXPECT_EQ(changes, 2) << "an equal phase notifies nobody";
}

TEST_F(DictationPillTest, WithoutAnInstalledDesktopTheStatesRunWithoutAWindow) {
    setIndicatorDesktop(nullptr);
    DictationPill::showListening();
    EXPECT_NE(DictationPill::panel(), nullptr);
    DictationPill::show(Phase::success());
    DictationPill::hide(700ms);
    exec.runUntilIdle();
    exec.advance(1s);
    EXPECT_EQ(phase(), std::nullopt);
    EXPECT_EQ(DictationPill::panel(), nullptr);
}

TEST_F(DictationPillTest, AHidePendingOnAClockThatWentAwayNeitherFiresNorBlocksTheNextDictation) {
    {
        ManualExecutor earlier;
        ScopedMainExecutor earlierScope(earlier);
        DictationPill::showListening();
        DictationPill::show(Phase::error("No speech detected"));
        DictationPill::hide(2500ms);
        earlier.runUntilIdle();
        EXPECT_TRUE(DictationPill::isHidePending());
    }
    DictationPill::showListening();
    EXPECT_FALSE(DictationPill::isHidePending());
    exec.advance(10s);
    EXPECT_EQ(phase(), Phase::listening());
    EXPECT_NE(DictationPill::panel(), nullptr);
}
