/*
 * Drives the answer panel through its static calls against a fake desktop and a hand-driven
 * executor, so timeouts and window placement are checked without waiting or a real screen. The
 * fixture installs both, resets the panel before and after each test and puts the previous desktop
 * back. One test replays timelines of shows and hides and compares what the panel reports at
 * chosen virtual times. The others look at the windows the fake recorded, at what a hide forgets
 * and at how contents compare.
 */
#include "meetings/AnswerPanel.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/Executor.h"
#include "fakes/meetings/FakeAnswerPanelDesktop.h"
#include "testing/ManualExecutor.h"

using namespace quorvel;
using namespace std::chrono_literals;
using Content = AnswerPanel::Content;

namespace {

struct AnswerPanelTest : ::testing::Test {
    // Declared before the scope that refers to it: members are destroyed in reverse order, so the
    // scope ends while the executor still exists.
    ManualExecutor exec;
    ScopedMainExecutor scope{exec};
    std::shared_ptr<FakeAnswerPanelDesktop> desktop = std::make_shared<FakeAnswerPanelDesktop>();
    std::shared_ptr<AnswerPanelDesktop> previous;

    void SetUp() override {
        AnswerPanel::reset();
        previous = setAnswerPanelDesktop(desktop);
    }
    // Queued work is run before the desktop is swapped back, so whatever a test left behind still
    // meets the fake.
    void TearDown() override {
        AnswerPanel::reset();
        exec.runUntilIdle();
        setAnswerPanelDesktop(previous);
    }
};

const Content answer1 = Content::answer("What does it cost?", "It costs 10 euros a month.", 1.4);
const Content answer2 = Content::answer("When?", "Next week.", 2.0);
const Content failure1 = Content::error("The request timed out.");
const Content failure2 = Content::error("Invalid API key.");
const Content working = Content::working("What does it cost?");

}  // namespace

// A timeline of operations at virtual times, then what the card shows at later times.
TEST_F(AnswerPanelTest, AnErrorRevertsAfterFourSecondsToTheRememberedCardUnlessAShowOrHideComesFirst) {
    struct Op {
        Duration at;
        std::optional<Content> show;  // none: hide
    };
    struct Check {
        Duration at;
        std::optional<Content> shown;  // none: no panel
    };
    // Times count from the start of the case. Both lists must be in ascending order, because the
    // loop only moves the clock forward and stops at the first operation later than the check.
    struct Case {
        const char* name;
        std::vector<Op> ops;
        std::vector<Check> checks;
    };
    // The pairs 1 ms apart pin the moment of the revert from both sides. With errors at 1 s and 4
    // s, the first would revert at 5 s, but the second restarts the wait, so it still shows at
    // 7.999 s and gives way to the answer at 8 s.
    const std::vector<Case> cases{
        {"error after an answer: the answer comes back",
         {{0s, answer1}, {1s, failure1}},
         {{4999ms, failure1}, {5s, answer1}, {20s, answer1}}},
        {"error while listening: listening comes back",
         {{0s, Content::listening()}, {1s, failure1}},
         {{4999ms, failure1}, {5s, Content::listening()}}},
        {"error on a new panel: listening comes back", {{0s, failure1}}, {{4s, Content::listening()}}},
        {"an answer within the 4 s stays",
         {{0s, Content::listening()}, {1s, failure1}, {3s, answer2}},
         {{5s, answer2}, {30s, answer2}}},
        {"two errors 3 s apart: the second is shown for 4 s from its own start",
         {{0s, answer1}, {1s, failure1}, {4s, failure2}},
         {{5s, failure2}, {7999ms, failure2}, {8s, answer1}}},
        {"a working card is never remembered",
         {{0s, answer1}, {1s, working}, {2s, failure1}},
         {{5999ms, failure1}, {6s, answer1}}},
        {"working, then error, on a fresh panel: listening",
         {{0s, working}, {1s, failure1}},
         {{5s, Content::listening()}}},
        {"the latest answer is the one remembered", {{0s, answer1}, {1s, answer2}, {2s, failure1}}, {{6s, answer2}}},
        {"hide during the 4 s: nothing reappears",
         {{0s, answer1}, {1s, failure1}, {2s, std::nullopt}},
         {{5s, std::nullopt}, {30s, std::nullopt}}},
        {"after a hide the next error reverts to listening, not the old answer",
         {{0s, answer1}, {1s, std::nullopt}, {2s, failure1}},
         {{6s, Content::listening()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so the panel and any queued work of the previous case are
        // cleared before the start time is taken.
        AnswerPanel::reset();
        exec.runUntilIdle();
        const TimePoint start = exec.now();
        std::size_t op = 0;
        for (const auto& check : c.checks) {
            while (op < c.ops.size() && c.ops[op].at <= check.at) {
                // advance takes a span, not a target time: going from an operation at 1 s to one
                // at 3 s moves the clock by 2 s.
                exec.advance(start + c.ops[op].at - exec.now());
                if (c.ops[op].show) AnswerPanel::show(*c.ops[op].show);
                else AnswerPanel::hide();
                exec.runUntilIdle();
                ++op;
            }
            exec.advance(start + check.at - exec.now());
            exec.runUntilIdle();
            EXPECT_EQ(AnswerPanel::content(), check.shown)
                << "at " << std::chrono::duration<double>(check.at).count() << " s";
            EXPECT_EQ(AnswerPanel::isShown(), check.shown.has_value());
        }
    }
}

TEST_F(AnswerPanelTest, ThePanelIsMadeOnceOnTheScreenUnderThePointerAndStaysThereUntilHidden) {
    const Screen main{{0, 0, 1280, 800}, {0, 0, 1280, 760}, true};
    const Screen second{{1280, 0, 1920, 1080}, {1280, 28, 1920, 1052}, false};
    desktop->screenList = {main, second};
    // x = 1500 lies between 1280 and 3200, the extent of the second screen.
    desktop->pointer = {1500, 600};

    AnswerPanel::show(Content::listening());
    ASSERT_EQ(desktop->windows.size(), 1u);
    // The fake's list keeps hidden windows, as the later count of two shows, so this reference can
    // still be read after the hide.
    const auto& window = *desktop->windows[0];
    EXPECT_EQ(window.contents.front(), Content::listening()) << "made with the listening card";
    // Centred across the screen: 1280 plus half of 1920, less half of 476, gives x = 2002. The top
    // is 8 below the second rectangle of the Screen, which starts at 28, and not below the first.
    EXPECT_EQ(window.frame, (Rect{1280 + 960 - 238, 28 + 8, 476, 60}));
    EXPECT_EQ(AnswerPanel::frame(), window.frame);

    // A taller card grows downwards from the same top edge, on the same screen, in the same window.
    desktop->pointer = {10, 10};
    AnswerPanel::show(answer1);
    AnswerPanel::show(failure1);
    EXPECT_EQ(desktop->windows.size(), 1u);
    EXPECT_EQ(window.frame, (Rect{1280 + 960 - 238, 36, 476, 140}));
    EXPECT_EQ(window.contents.back(), failure1);

    AnswerPanel::hide();
    EXPECT_TRUE(window.orderedOut);
    EXPECT_FALSE(AnswerPanel::isShown());
    AnswerPanel::show(Content::listening());
    ASSERT_EQ(desktop->windows.size(), 2u) << "a new panel after a hide";
    // Half of 1280 less 238 gives x = 402, and this screen's second rectangle starts at 0, so the
    // top is 8.
    EXPECT_EQ(desktop->windows[1]->frame, (Rect{640 - 238, 8, 476, 60})) << "on the screen that now holds the pointer";
}

TEST_F(AnswerPanelTest, PlacementFallsBackToTheMainScreenThenToAZeroFrame) {
    struct Case {
        const char* name;
        std::vector<Screen> screens;
        Rect expected;
    };
    // Listed first in its case, so taking the first screen in place of the main one would show up
    // as x = -738.
    const Screen side{{-1000, 0, 1000, 700}, {-1000, 0, 1000, 700}, false};
    const Screen main{{0, 0, 1280, 800}, {0, 24, 1280, 776}, true};
    const std::vector<Case> cases{
        {"pointer off every screen: the main one", {side, main}, {640 - 238, 32, 476, 60}},
        {"no screen: the zero frame", {}, {-238, 8, 476, 60}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An open panel stays where it was made, so without the reset the second case would see
        // the placement of the first.
        AnswerPanel::reset();
        desktop->screenList = c.screens;
        desktop->pointer = {5000, 5000};
        AnswerPanel::show(Content::listening());
        EXPECT_EQ(AnswerPanel::frame(), c.expected);
    }
}

TEST_F(AnswerPanelTest, HideIsHarmlessWithoutAPanelAndForgetsTheRememberedCard) {
    AnswerPanel::hide();
    EXPECT_FALSE(AnswerPanel::isShown());
    AnswerPanel::show(answer1);
    EXPECT_EQ(AnswerPanel::rememberedContent(), answer1);
    AnswerPanel::hide();
    // The remembered card has a value even with no panel, falling back to listening, while
    // content() below is empty.
    EXPECT_EQ(AnswerPanel::rememberedContent(), Content::listening());
    EXPECT_EQ(AnswerPanel::content(), std::nullopt);
}

TEST_F(AnswerPanelTest, ContentsCompareByCaseAndEveryPayload) {
    EXPECT_EQ(answer1, Content::answer("What does it cost?", "It costs 10 euros a month.", 1.4));
    EXPECT_NE(answer1, Content::answer("What does it cost?", "It costs 10 euros a month.", 1.5));
    EXPECT_NE(answer1, Content::answer("What does it cost?", "Free.", 1.4));
    EXPECT_NE(Content::working("a"), Content::working("b"));
    // The text is the same and just the kind differs, so comparing payloads alone would not be
    // enough.
    EXPECT_NE(Content::error("a"), Content::working("a"));
}
