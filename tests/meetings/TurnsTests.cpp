// Turn building, the transcript text and speaker naming.

#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/timezone.h>

#include "Segments.h"
#include "meetings/MeetingDateText.h"
#include "meetings/SpeakerIdentification.h"
#include "meetings/Turns.h"

namespace quorvel {
namespace {

using testing::call;
using testing::mic;

struct Summary {
    std::string speaker;
    double start, end;
    std::string text;
    bool operator==(const Summary&) const = default;
};
std::vector<Summary> summarise(const std::vector<TranscriptTurn>& turns) {
    std::vector<Summary> out;
    for (const TranscriptTurn& t : turns) {
        EXPECT_FALSE(t.cleanedText);
        out.push_back({t.speaker, t.start, t.end, t.text});
    }
    return out;
}
std::ostream& operator<<(std::ostream& os, const Summary& s) {
    return os << s.speaker << " [" << s.start << ", " << s.end << "] " << s.text;
}

using Spans = std::optional<std::vector<SpeakerSpan>>;

TEST(BuildTurns, SpeakerChoice) {
    const Spans spans = std::vector<SpeakerSpan>{{"Speaker 1", 0, 10}, {"Speaker 2", 10, 20}, {"Speaker 3", 30, 40}};
    struct Case {
        const char* name;
        TranscriptSegment segment;
        Spans spans;
        const char* speaker;
    };
    const Case cases[] = {
        {"microphone", mic(5, 6, "x"), spans, "Me"},
        {"no span list", call(5, 6, "x"), std::nullopt, "Them"},
        {"empty span list", call(5, 6, "x"), std::vector<SpeakerSpan>{}, "Them"},
        {"largest overlap", call(8, 15, "x"), spans, "Speaker 2"},
        {"equal overlap: earlier span", call(8, 12, "x"), spans, "Speaker 1"},
        {"touching counts as nearest at 0", call(20, 21, "x"), spans, "Speaker 2"},
        {"nearest exactly 1.5 s", call(21.5, 22, "x"), spans, "Speaker 2"},
        {"nearest 1.6 s", call(21.6, 22, "x"), spans, "Them"},
        {"nearest before", call(41, 42, "x"), spans, "Speaker 3"},
    };
    for (const Case& c : cases) {
        auto turns = buildTurns({c.segment}, c.spans);
        ASSERT_EQ(turns.size(), 1u) << c.name;
        EXPECT_EQ(turns[0].speaker, c.speaker) << c.name;
        EXPECT_EQ(turns[0].source, c.segment.source) << c.name;
    }
    auto tie = buildTurns({call(24, 25, "x")}, std::vector<SpeakerSpan>{{"A", 22.8, 23}, {"B", 26, 27}});
    EXPECT_EQ(tie[0].speaker, "A");  // both 1.0 s away: the earlier in the list
}

TEST(BuildTurns, MergingRules) {
    const std::string s399(399, 'a'), s400(400, 'b'), s401(401, 'c');
    struct Case {
        const char* name;
        std::vector<TranscriptSegment> segments;
        std::vector<Summary> turns;
    };
    const Case cases[] = {
        {"no segments", {}, {}},
        {"gap 3.0 s merges", {mic(0, 1, "one"), mic(4, 5, "two")}, {{"Me", 0, 5, "one two"}}},
        {"gap 3.1 s splits", {mic(0, 1, "one"), mic(4.1, 5, "two")}, {{"Me", 0, 1, "one"}, {"Me", 4.1, 5, "two"}}},
        {"overlap merges, end kept", {mic(0, 10, "long"), mic(2, 3, "inside")}, {{"Me", 0, 10, "long inside"}}},
        {"799+1 chars merge", {mic(0, 1, s399), mic(1, 2, s400)}, {{"Me", 0, 2, s399 + " " + s400}}},
        {"801 chars split", {mic(0, 1, s400), mic(1, 2, s400)}, {{"Me", 0, 1, s400}, {"Me", 1, 2, s400}}},
        {"a long segment stays whole", {mic(0, 1, s401 + s401)}, {{"Me", 0, 1, s401 + s401}}},
        {"Me Them Me",
         {mic(0, 1, "a"), call(1.5, 2, "b"), mic(2.5, 3, "c")},
         {{"Me", 0, 1, "a"}, {"Them", 1.5, 2, "b"}, {"Me", 2.5, 3, "c"}}},
        {"sorted by start, microphone first on a tie",
         {call(5, 6, "call"), mic(9, 9.5, "later"), mic(5, 6, "mine")},
         {{"Me", 5, 6, "mine"}, {"Them", 5, 6, "call"}, {"Me", 9, 9.5, "later"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(summarise(buildTurns(c.segments, std::nullopt)), c.turns) << c.name;

    // Lengths count characters a user sees, not bytes: 399 "é" (2 bytes each) and 400 "ü" still merge.
    std::string e, u;
    for (int i = 0; i < 399; ++i) e += "\u00E9";
    for (int i = 0; i < 400; ++i) u += "\u00FC";
    EXPECT_EQ(buildTurns({mic(0, 1, e), mic(1, 2, u)}, std::nullopt).size(), 1u);
    EXPECT_EQ(buildTurns({mic(0, 1, e + "\u00E9\u00E9"), mic(1, 2, u)}, std::nullopt).size(), 2u);
}

TEST(BuildTurns, NewTurnsGetFreshIds) {
    auto turns = buildTurns({mic(0, 1, "a"), call(2, 3, "b")}, std::nullopt);
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_NE(turns[0].id, turns[1].id);
}

class TranscriptText : public ::testing::Test {
protected:
    void SetUp() override {
        savedLocale_ = icu::Locale::getDefault();
        savedZone_.reset(icu::TimeZone::createDefault());
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
    }
    void TearDown() override {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(savedLocale_, status);
        icu::TimeZone::setDefault(*savedZone_);
    }
    icu::Locale savedLocale_;
    std::unique_ptr<icu::TimeZone> savedZone_;
};

TEST_F(TranscriptText, RendersHeadingInformationAndTurns) {
    Meeting meeting{"m",
                    *parseISO8601("2026-03-14T14:05:09Z"),
                    *parseISO8601("2026-03-14T15:07:14Z"),
                    "en-US",
                    Meeting::Status::ready,
                    {},
                    std::nullopt};
    const std::string date = meetingDateText(meeting.startedAt);
    // ICU's CLDR data puts a narrow no-break space before "PM".
    EXPECT_EQ(date, "Mar 14, 2026, 2:05\u202FPM");

    TranscriptTurn cleaned{Uuid::random(), "Me", AudioSource::microphone, 59.99, 61, "um so yes", "So, yes."};
    TranscriptTurn raw{Uuid::random(), "Speaker 1", AudioSource::system, 3725.9, 3730, "we agree", std::nullopt};
    TranscriptTurn emptyClean{Uuid::random(), "Them", AudioSource::system, -1, 2, "uh", ""};
    EXPECT_EQ(transcriptMarkdown(meeting, {cleaned, raw, emptyClean}),
              "# Meeting \u2013 " + date +
                  "\n\nDuration 1:02:05 \u00B7 Language en-US\n\n"
                  "**Me** (00:59): So, yes.\n\n**Speaker 1** (1:02:05): we agree\n\n**Them** (00:00): \n");

    meeting.endedAt.reset();
    EXPECT_EQ(transcriptMarkdown(meeting, {}), "# Meeting \u2013 " + date + "\n\nLanguage en-US\n");
}

TEST(NameSpeakers, NumbersSpeakersInOrderOfFirstAppearance) {
    EXPECT_TRUE(nameSpeakers({}).empty());
    auto named = nameSpeakers({{"B", 20, 30}, {"A", 10, 20}, {"B", 0, 10}, {"C", 10, 15}});
    EXPECT_EQ(named, (std::vector<SpeakerSpan>{
                         {"Speaker 1", 0, 10}, {"Speaker 2", 10, 20}, {"Speaker 3", 10, 15}, {"Speaker 1", 20, 30}}));
}

}  // namespace
}  // namespace quorvel
