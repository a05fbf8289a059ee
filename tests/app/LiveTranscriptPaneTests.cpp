#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QScrollBar>

#include "app/MeetingsFixture.h"
#include "app/meetings/LevelMeter.h"
#include "app/meetings/LiveClock.h"
#include "app/meetings/LiveTranscriptPane.h"
#include "app/meetings/TranscriptView.h"
#include "meetings/EchoFilter.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;

TEST(CallAudioHint, ShowsAfterMoreThanThirtySecondsWithoutCallAudio) {
    struct Case {
        int tick;
        std::optional<int> lastHeard;
        bool shown;
    };
    const Case cases[] = {
        // Never heard: absent at 5..25 s and at exactly 30 s, present from 35 s on.
        {5, {}, false},
        {25, {}, false},
        {30, {}, false},
        {35, {}, true},
        {600, {}, true},
        // Last heard at 40 s: absent at 40 and 65 s, present from 75 s on.
        {40, 40, false},
        {65, 40, false},
        {70, 40, false},
        {75, 40, true},
    };
    for (const auto& c : cases) {
        std::optional<Date> heard;
        if (c.lastHeard) heard = at(*c.lastHeard);
        EXPECT_EQ(callAudioHintShown(at(c.tick), at(0), heard), c.shown) << c.tick << " " << c.lastHeard.value_or(-1);
    }
}

TEST(LiveClock, TicksAreCountedFromTheStart) {
    Date start = at(0) + 300ms;
    EXPECT_EQ(lastTick(start, start, 1s), start);
    EXPECT_EQ(lastTick(start, start + 999ms, 1s), start);
    EXPECT_EQ(lastTick(start, start + 1s, 1s), start + 1s);
    EXPECT_EQ(nextTick(start, start + 1s, 1s), start + 2s);
    EXPECT_EQ(lastTick(start, start + 12s, 5s), start + 10s);
    EXPECT_EQ(nextTick(start, start + 12s, 5s), start + 15s);
    EXPECT_EQ(nextTick(start, start - 3s, 5s), start + 5s);
}

TEST(LevelMeter, WidthAndAnnouncedValue) {
    struct Case {
        float level;
        qreal width;
        QString value;
    };
    const Case cases[] = {{0.42f, 0.42f * 70, "42 percent"},   {0.5f, 35, "50 percent"},
                          {0.999f, 0.999f * 70, "99 percent"}, {0.0f, 0, "0 percent"},
                          {1.0f, 70, "100 percent"},           {1.7f, 70, "100 percent"}};
    for (const auto& c : cases) {
        LevelMeter meter("You");
        meter.setLevel(c.level);
        EXPECT_NEAR(meter.fillWidth(), c.width, 0.001) << c.level;
        QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(&meter);
        ASSERT_NE(a11y, nullptr);
        EXPECT_EQ(a11y->text(QAccessible::Name), "You level");
        EXPECT_EQ(a11y->text(QAccessible::Value), c.value) << c.level;
        EXPECT_EQ(a11y->childCount(), 0);
    }
}

namespace {

TranscriptSegment seg(AudioSource source, double start, std::string text) {
    TranscriptSegment s;
    s.source = source;
    s.start = start;
    s.end = start + 2;
    s.text = std::move(text);
    return s;
}

struct PaneTest : ::testing::Test, MeetingsFixture {
    std::unique_ptr<LiveTranscriptPane> pane;
    void open() {
        pane = std::make_unique<LiveTranscriptPane>(*recorder, [this] { return now(); });
        pane->resize(600, 300);
        pane->show();
    }
    // What the recorder does with a final result: all segments first, then the shown ones.
    void arrive(const TranscriptSegment& s) {
        recorder->segments.mutate([&](auto& all) { all.push_back(s); });
        recorder->shownSegments = filterShownSegments(s, recorder->shownSegments.get(), recorder->segments.get());
        executor.runUntilIdle();
    }
    bool hintShown() { return pane->callAudioHint()->isVisibleTo(pane.get()); }
};

}  // namespace

TEST_F(PaneTest, ClockAndHintFollowTheirTicksOnTheVirtualClock) {
    open();
    EXPECT_FALSE(pane->clock()->isVisibleTo(pane.get())) << "no start time, no clock";
    EXPECT_FALSE(hintShown());
    executor.advance(400ms);
    recorder->startedAt = now();  // the start is not on a whole second of the clock
    EXPECT_TRUE(pane->clock()->isVisibleTo(pane.get()));
    EXPECT_EQ(pane->clock()->text(), "00:00");
    executor.advance(999ms);
    EXPECT_EQ(pane->clock()->text(), "00:00");
    executor.advance(1ms);
    EXPECT_EQ(pane->clock()->text(), "00:01");
    executor.advance(124s);
    EXPECT_EQ(pane->clock()->text(), "02:05");

    // 125 s in and never any call audio.
    EXPECT_TRUE(hintShown());
    // Call audio now: the hint goes at once, without waiting for a tick.
    recorder->lastCallAudioAt = now();
    EXPECT_FALSE(hintShown());
    executor.advance(30s);  // tick at 155 s: exactly 30 s since
    EXPECT_FALSE(hintShown());
    executor.advance(4999ms);
    EXPECT_FALSE(hintShown()) << "between ticks nothing changes";
    executor.advance(1ms);  // tick at 160 s
    EXPECT_TRUE(hintShown());
    executor.advance(3600s - 160s);
    EXPECT_EQ(pane->clock()->text(), "1:00:00");

    recorder->startedAt = std::nullopt;
    EXPECT_FALSE(pane->clock()->isVisibleTo(pane.get()));
    EXPECT_FALSE(hintShown());
}

TEST_F(PaneTest, HintAtTheStartFollowsTheFiveSecondTicks) {
    recorder->startedAt = now();
    open();
    std::vector<int> shownAt;
    for (int t = 5; t <= 40; t += 5) {
        executor.advance(5s);
        if (hintShown()) shownAt.push_back(t);
    }
    EXPECT_EQ(shownAt, (std::vector<int>{35, 40}));
}

TEST_F(PaneTest, LevelsAndWarnings) {
    open();
    recorder->levels = std::map<AudioSource, float>{{AudioSource::microphone, 0.42f}};
    EXPECT_EQ(pane->microphoneMeter()->accessibleValue(), "42 percent");
    EXPECT_EQ(pane->callMeter()->accessibleValue(), "0 percent") << "a source without an entry counts as 0";
    EXPECT_EQ(pane->callMeter()->accessibleLabel(), "Call level");
    recorder->warnings = std::vector<std::string>{
        "System audio unavailable", "The transcript can't be saved to disk (disk full). It is still shown here."};
    EXPECT_EQ(pane->warningTexts(),
              (std::vector<QString>{"System audio unavailable",
                                    "The transcript can't be saved to disk (disk full). It is still shown here."}));
    recorder->warnings = std::vector<std::string>{};
    EXPECT_TRUE(pane->warningTexts().empty());
}

TEST_F(PaneTest, EchoesRemovedFromTheShownRowsDisappearAndStillScroll) {
    recorder->startedAt = now();
    arrive(seg(AudioSource::system, 0, "earlier talk"));
    open();
    auto* transcript = pane->transcript();
    EXPECT_EQ(transcript->rowTexts(), (std::vector<std::string>{"Them\t00:00\tearlier talk"}));
    EXPECT_EQ(transcript->scrollsToBottom(), 0) << "the count when first shown does not scroll";

    arrive(seg(AudioSource::microphone, 125, "we should ship the release on friday morning"));
    EXPECT_EQ(transcript->rowTexts().back(), "Me\t02:05\twe should ship the release on friday morning");
    EXPECT_EQ(transcript->scrollsToBottom(), 1);

    // The call says the same words: the earlier microphone row was its echo and goes away.
    arrive(seg(AudioSource::system, 125.5, "we should ship the release on friday morning"));
    EXPECT_EQ(transcript->rowTexts(),
              (std::vector<std::string>{"Them\t00:00\tearlier talk",
                                        "Them\t02:05\twe should ship the release on friday morning"}));
    EXPECT_EQ(transcript->scrollsToBottom(), 2);

    // A new echo that is filtered at once: no new row, but the transcript still scrolls.
    arrive(seg(AudioSource::microphone, 126, "we should ship the release on friday morning"));
    EXPECT_EQ(transcript->finalRowCount(), 2u);
    EXPECT_EQ(transcript->scrollsToBottom(), 3);

    // Volatile text: microphone first, then the call, after the last final row, with no time; no scrolling.
    recorder->volatileText =
        std::map<AudioSource, std::string>{{AudioSource::system, "and then"}, {AudioSource::microphone, "so"}};
    auto rows = transcript->rowTexts();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[2], "Me\t\tso");
    EXPECT_EQ(rows[3], "Them\t\tand then");
    EXPECT_EQ(transcript->scrollsToBottom(), 3);
    recorder->volatileText = std::map<AudioSource, std::string>{{AudioSource::microphone, ""}};
    EXPECT_EQ(transcript->rowTexts().size(), 2u);

    arrive(seg(AudioSource::microphone, 3725, "one more thing"));
    EXPECT_EQ(transcript->rowTexts().back(), "Me\t1:02:05\tone more thing");
    EXPECT_EQ(transcript->verticalScrollBar()->value(), transcript->verticalScrollBar()->maximum());
}

TEST(TranscriptView, ReachesAnyTargetListOfRows) {
    // Removing, inserting and reordering between row lists ends in exactly the target rows.
    auto row = [](const char* id) { return SegmentRowData{id, AudioSource::microphone, 1.0, id}; };
    const std::vector<std::vector<const char*>> lists = {{},         {"a"},      {"a", "b", "c"},
                                                         {"c", "a"}, {"b", "d"}, {"a", "x", "b", "c", "y"}};
    for (const auto& from : lists) {
        for (const auto& to : lists) {
            TranscriptView view;
            std::vector<SegmentRowData> a, b;
            for (auto id : from) a.push_back(row(id));
            for (auto id : to) b.push_back(row(id));
            view.setFinalRows(a);
            view.setVolatileRows({SegmentRowData{{}, AudioSource::system, std::nullopt, "still"}});
            view.setFinalRows(b);
            std::vector<std::string> expected;
            for (auto id : to) expected.push_back(std::string("Me\t00:01\t") + id);
            expected.push_back("Them\t\tstill");
            EXPECT_EQ(view.rowTexts(), expected);
        }
    }
}
