// The echo filter's thresholds: distinct words, the 2 s window, the 70 % share and near matches.

#include <gtest/gtest.h>

#include "Segments.h"
#include "meetings/EchoFilter.h"

namespace quorvel {
namespace {

using testing::call;
using testing::mic;

TEST(EchoFilter, NearMatches) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"meeting", "meetings", true},       {"meetings", "meeting", true}, {"realise", "realize", true},
        {"colour", "color", true},           {"color", "colour", true},     {"team", "teams", false},
        {"centre", "center", false},         {"budget", "budget", true},    {"budget", "bxdgex", false},
        {"planning", "planing", true},       {"abcde", "abcdefg", false},   {"abcd", "abcd", false},
        {"caf\u00E9s", "cafe\u0301s", true},  // "é" composed against e + U+0301: one character each
        {"na\u00EFve", "naive", true},
    };
    for (auto [a, b, match] : cases) EXPECT_EQ(isNearMatch(a, b), match) << a << " / " << b;
}

TEST(EchoFilter, WordSetsAreLowerCasedAndSplitAtNonLetters) {
    EXPECT_EQ(wordSet("Budget budget BUDGET"), (WordSet{"budget"}));
    EXPECT_EQ(wordSet("It's the Q3-plan, ok?"), (WordSet{"it", "s", "the", "q3", "plan", "ok"}));
    EXPECT_TRUE(wordSet(" ... ").empty());
}

TEST(EchoFilter, EchoRule) {
    const std::string ten = "alpha bravo charlie delta echo foxtrot golf hotel india juliet";
    struct Case {
        const char* name;
        TranscriptSegment segment;
        std::vector<TranscriptSegment> callAudio;
        bool echo;
    };
    const Case cases[] = {
        {"one word three times", mic(10, 12, "yes yes yes"), {call(10, 12, "yes yes yes")}, false},
        {"two distinct words", mic(10, 12, "yes please"), {call(10, 12, "yes please")}, false},
        {"7 of 10 words", mic(10, 12, ten), {call(10, 12, "alpha bravo charlie delta echo foxtrot golf")}, true},
        {"6 of 10 words", mic(10, 12, ten), {call(10, 12, "alpha bravo charlie delta echo foxtrot")}, false},
        {"ends 2.0 s before", mic(10, 12, "the budget review"), {call(5, 8.0, "the budget review")}, true},
        {"ends 2.01 s before", mic(10, 12, "the budget review"), {call(5, 7.99, "the budget review")}, false},
        {"starts 2.0 s after", mic(10, 12, "the budget review"), {call(14.0, 15, "the budget review")}, true},
        {"starts 2.01 s after", mic(10, 12, "the budget review"), {call(14.01, 15, "the budget review")}, false},
        {"words spread over near segments",
         mic(10, 12, "the budget review"),
         {call(9, 10, "the budget"), call(11, 13, "review"), call(40, 41, "unrelated")},
         true},
        {"differs only in case", mic(10, 12, "The Budget Review"), {call(10, 12, "the budget review")}, true},
        {"near matches count",
         mic(10, 12, "our meetings colour scheme"),
         {call(10, 12, "our meeting color scheme")},
         true},
        {"no call audio", mic(10, 12, "the budget review"), {}, false},
        {"call audio is never an echo", call(10, 12, "the budget review"), {call(10, 12, "the budget review")}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(isEcho(c.segment, c.callAudio), c.echo) << c.name;
}

TEST(EchoFilter, RemoveEchoesKeepsOrderAndCallAudio) {
    auto ownWords = mic(0, 2, "I have a question about the plan");
    auto echo = mic(5, 7, "the quarterly numbers look good");
    auto callSide = call(5, 7, "the quarterly numbers look good");
    auto mic2 = mic(6, 7, "the quarterly numbers look good");  // microphone segments are not compared with each other
    auto result = removeEchoes({ownWords, echo, callSide});
    EXPECT_EQ(result, (std::vector<TranscriptSegment>{ownWords, callSide}));
    EXPECT_EQ(removeEchoes({ownWords, echo, mic2}), (std::vector<TranscriptSegment>{ownWords, echo, mic2}));
}

TEST(EchoFilter, LiveListDropsEchoesNearEachNewSegment) {
    std::vector<TranscriptSegment> all, shown;
    auto add = [&](const TranscriptSegment& s) {
        all.push_back(s);
        shown = filterShownSegments(s, shown, all);
    };
    auto early = mic(0, 2, "hello everybody nice to see you");
    auto echoBeforeCall = mic(10, 12, "the quarterly numbers look good");
    auto farEcho = mic(30, 32, "something nobody said on the call");
    add(early);
    add(echoBeforeCall);
    EXPECT_EQ(shown, (std::vector<TranscriptSegment>{early, echoBeforeCall}));  // no call audio yet

    auto callSide = call(10.5, 12.5, "the quarterly numbers look good");
    add(callSide);
    EXPECT_EQ(shown, (std::vector<TranscriptSegment>{early, callSide}));

    add(farEcho);
    auto lateCall = call(60, 61, "something nobody said on the call");  // too far from farEcho
    add(lateCall);
    EXPECT_EQ(shown, (std::vector<TranscriptSegment>{early, callSide, farEcho, lateCall}));

    auto echoAfterCall = mic(11, 12.5, "quarterly numbers look good");
    add(echoAfterCall);  // already an echo when it arrives: never shown
    EXPECT_EQ(shown, (std::vector<TranscriptSegment>{early, callSide, farEcho, lateCall}));
    EXPECT_EQ(removeEchoes(all), shown);  // the live list ends as the after-meeting pass does
}

}  // namespace
}  // namespace quorvel
