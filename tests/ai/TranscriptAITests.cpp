#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/AIProvider.h"
#include "ai/MLXServiceError.h"
#include "ai/OpenAICompatibleError.h"
#include "ai/SettingsManager.h"
#include "ai/TranscriptAI.h"
#include "ai/AITestSupport.h"
#include "core/Logger.h"
#include "testing/LogCapture.h"

namespace quorvel {
namespace {

using testing::AIEnvironment;
using testing::TestHTTPServer;

std::string repeat(const std::string& unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

TEST(UnwrapQuotes, TakesOffOnePairOfSurroundingMarks) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  \"Hello there.\" \n", "Hello there."},
        {"\u201E Hallo \u201C", "Hallo"},
        {"\u201CCurly\u201D", "Curly"},
        {"\u201Cyes\u201D and \u201Cno\u201D", "\u201Cyes\u201D and \u201Cno\u201D"},
        {"\"She said \"hi\" twice\"", "\"She said \"hi\" twice\""},
        {"\"\"", "\"\""},
        {"\u201C\u201D", "\u201C\u201D"},
        {"\"a\"", "a"},
        {"\u201Ee\u0301\u201C", "e\u0301"},
        {"\u201EHallo\u201D", "\u201EHallo\u201D"},  // low opening mark with the wrong closing one
        {"'single'", "'single'"},
        {"\"unbalanced", "\"unbalanced"},
        {"  plain text  ", "plain text"},
    };
    for (const auto& [answer, expected] : cases) {
        EXPECT_EQ(TranscriptAI::unwrapQuotes(answer), expected) << answer;
    }
}

TEST(ChunkLines, BreaksAtSpacesAndPacksGreedily) {
    using V = std::vector<std::string>;
    EXPECT_EQ(TranscriptAI::splitLine("a  b", 3), (V{"a ", "b"}));  // double spaces give an empty word
    EXPECT_EQ(TranscriptAI::splitLine("abc", 3), (V{"abc"}));
    EXPECT_EQ(TranscriptAI::splitLine("abcdefgh ij", 3), (V{"abcdefgh", "ij"}));
    EXPECT_EQ(TranscriptAI::chunkLines({"ab", "cd", "ef"}, 5), (V{"ab\ncd", "ef"}));
    EXPECT_EQ(TranscriptAI::chunkLines({"\u00e4\u00f6", "\u00fc\u00df"}, 5), (V{"\u00e4\u00f6\n\u00fc\u00df"}));
    EXPECT_TRUE(TranscriptAI::chunkLines({}, 5).empty());
    EXPECT_TRUE(TranscriptAI::chunkLines({""}, 5).empty());

    const std::string longLine = repeat("abcd ", 2600);  // 13,000 characters
    const V pieces = TranscriptAI::splitLine(longLine, 12'000);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].size(), 11'999u);
    EXPECT_EQ(pieces[0] + " " + pieces[1], longLine);
    EXPECT_EQ(TranscriptAI::chunkLines({longLine}, 12'000).size(), 2u);

    const std::string oneWord = repeat("x", 13'000);
    EXPECT_EQ(TranscriptAI::chunkLines({oneWord}, 12'000), (V{oneWord}));
}

// A completion function that records every request and answers from a script.
struct ScriptedCompletion {
    std::vector<std::string>* events;
    std::vector<std::function<std::string()>> answers;
    std::size_t next = 0;

    TranscriptAI::CompleteFunction function() {
        return [this](std::string system, std::string user) -> Task<std::string> {
            events->push_back("request: " + system.substr(0, 40) + " | " + user.substr(0, 30));
            auto answer = answers.at(next++);
            co_return answer();
        };
    }
};

class MeetingNotes : public AIEnvironment {
protected:
    std::vector<std::string> events;
    bool progressOnMain = true;
    TranscriptAI::ProgressFunction progress() {
        return [this](std::string status) {
            progressOnMain = progressOnMain && currentExecutor() == &executor;
            events.push_back("progress: " + status);
        };
    }
};

TEST_F(MeetingNotes, ShortMeetingIsOneRequest) {
    struct Turn {
        std::string speaker, text;
        std::optional<std::string> cleanedText;
    };
    const std::vector<Turn> turns = {{"Me", "um hello", "Hello."}, {"Speaker 2", "hi there", std::nullopt}};
    std::string user;
    TranscriptAI::CompleteFunction completion = [&](std::string system, std::string text) -> Task<std::string> {
        EXPECT_EQ(system, TranscriptAI::notesPrompt());
        user = text;
        events.push_back("request");
        co_return std::string("  ## Summary\n- hello  ");
    };
    const std::string notes =
        testing::run(executor, [&] { return TranscriptAI::writeMeetingNotes(turns, completion, progress()); });
    EXPECT_EQ(notes, "  ## Summary\n- hello  ");  // returned as given
    EXPECT_EQ(user, "Me: Hello.\nSpeaker 2: hi there");
    EXPECT_EQ(events, (std::vector<std::string>{"progress: Writing summary\u2026", "request"}));
}

TEST_F(MeetingNotes, LongMeetingIsWrittenInPartsThenMerged) {
    ScriptedCompletion script{&events,
                              {[] { return std::string("notes one"); },
                               [] {
                                   throw MLXServiceError::repetitionLoop("partial two");
                                   return std::string();
                               },
                               [] { return std::string("merged"); }}};
    std::string mergeInput;
    auto recordingMerge = [&, inner = script.function()](std::string system, std::string user) {
        if (system == TranscriptAI::mergeNotesPrompt()) mergeInput = user;
        return inner(std::move(system), std::move(user));
    };
    const std::vector<std::string> lines = {"Them: " + repeat("a", 6994), "Me: " + repeat("b", 5996)};
    // Run from a worker: progress must still reach the main executor, before each request.
    auto task = spawnOn(backgroundExecutor(),
                        [&] { return TranscriptAI::writeMeetingNotesFromLines(lines, recordingMerge, progress()); });
    const std::string notes = testing::await(executor, task);
    EXPECT_EQ(notes, "merged");
    EXPECT_EQ(mergeInput, "notes one\n\n---\n\npartial two");
    EXPECT_TRUE(progressOnMain);
    const std::string part1 = TranscriptAI::partNotesPrompt(1, 2).substr(0, 40);
    const std::string part2 = TranscriptAI::partNotesPrompt(2, 2).substr(0, 40);
    EXPECT_EQ(events,
              (std::vector<std::string>{
                  "progress: Writing summary (part 1 of 2)\u2026",
                  "request: " + part1 + " | Them: " + repeat("a", 24),
                  "progress: Writing summary (part 2 of 2)\u2026",
                  "request: " + part2 + " | Me: " + repeat("b", 26),
                  "progress: Writing summary (merging parts)\u2026",
                  "request: " + TranscriptAI::mergeNotesPrompt().substr(0, 40) + " | notes one\n\n---\n\npartial two",
              }));
}

TEST_F(MeetingNotes, OtherErrorsEndTheNotes) {
    ScriptedCompletion script{&events,
                              {[] { return std::string("notes one"); },
                               [] {
                                   throw MLXServiceError::truncated();
                                   return std::string();
                               }}};
    const std::vector<std::string> lines = {repeat("a", 7000), repeat("b", 6000)};
    EXPECT_THROW(
        testing::run(executor,
                     [&] { return TranscriptAI::writeMeetingNotesFromLines(lines, script.function(), progress()); }),
        MLXServiceError);
    EXPECT_EQ(script.next, 2u);  // no merge was asked for
}

TEST_F(MeetingNotes, EmptyMeetingAsksWithAnEmptyText) {
    std::optional<std::string> user;
    TranscriptAI::CompleteFunction completion = [&](std::string, std::string text) -> Task<std::string> {
        user = text;
        co_return std::string("None");
    };
    testing::run(executor, [&] { return TranscriptAI::writeMeetingNotesFromLines({}, completion, progress()); });
    EXPECT_EQ(user, std::string());
}

TEST_F(MeetingNotes, CompleteAcceptingLoop) {
    auto failing = [](MLXServiceError error) {
        return TranscriptAI::CompleteFunction([error](std::string, std::string) -> Task<std::string> {
            throw error;
            co_return std::string();
        });
    };
    EXPECT_EQ(testing::run(executor,
                           [&] {
                               return TranscriptAI::completeAcceptingLoop(
                                   "s", "u", failing(MLXServiceError::repetitionLoop("so far")));
                           }),
              "so far");
    try {
        testing::run(executor, [&] {
            return TranscriptAI::completeAcceptingLoop("s", "u", failing(MLXServiceError::generationFailed("boom")));
        });
        FAIL() << "expected the error";
    } catch (const MLXServiceError& error) {
        EXPECT_EQ(error, MLXServiceError::generationFailed("boom"));
    }
}

class CleanUp : public AIEnvironment {
protected:
    void SetUp() override {
        AIEnvironment::SetUp();
        settings->setString(SettingsKeys::aiProvider, "Custom Endpoint");
        settings->setString(SettingsKeys::customEndpointBaseURL, server.baseURL() + "/v1");
        settings->setString(SettingsKeys::customEndpointModel, "m");
    }

    std::optional<std::string> cleanUp(const std::string& spoken, const std::string& answer) {
        TestHTTPServer answering;
        answering.answer("POST", "/v1/chat/completions", 200,
                         nlohmann::json{{"choices", {{{"message", {{"content", answer}}}}}}}.dump());
        settings->setString(SettingsKeys::customEndpointBaseURL, answering.baseURL() + "/v1");
        auto result = testing::run(executor, [&] { return TranscriptAI::cleanUp(spoken); });
        const auto requests = answering.requests();
        EXPECT_EQ(requests.size(), 1u);
        if (!requests.empty()) {
            const auto body = nlohmann::json::parse(requests[0].body);
            EXPECT_EQ(body["messages"][0]["content"], TranscriptAI::cleanUpPrompt());
            EXPECT_EQ(body["messages"][1]["content"], spoken);
        }
        return result;
    }

    TestHTTPServer server;
};

TEST_F(CleanUp, GuardDecidesOnTheUnquotedAnswer) {
    LogCapture log;
    EXPECT_EQ(cleanUp("um i don't think so", "\"I don't think so.\""), "I don't think so.");
    EXPECT_EQ(cleanUp("\u00e4h ich habe keine Zeit", "\u201EIch habe keine Zeit.\u201C"), "Ich habe keine Zeit.");
    EXPECT_EQ(cleanUp("please send the report today", "Sure, here is the text"), std::nullopt);
    EXPECT_TRUE(log.contains("Cleanup rejected: metaReply(matched: \"sure, here\")", "TranscriptAI"));
    EXPECT_EQ(cleanUp("ich habe keine Zeit", "Ich habe Zeit."), std::nullopt);
    EXPECT_TRUE(log.contains("Cleanup rejected: negationChanged(input: 1, output: 0)", "TranscriptAI"));
    EXPECT_EQ(cleanUp("hello", "\"  \""), std::nullopt);
    EXPECT_TRUE(log.contains("Cleanup rejected: empty", "TranscriptAI"));
}

TEST_F(CleanUp, ProviderErrorsReachTheCaller) {
    server.answer("POST", "/v1/chat/completions", 401, "{}");
    try {
        testing::run(executor, [] { return TranscriptAI::cleanUp("some spoken words here"); });
        FAIL() << "expected the provider's error";
    } catch (const CustomEndpointError& error) {
        EXPECT_EQ(error, CustomEndpointError::unauthorized());
    }
}

using Segment = TranscriptAI::LiveAnswerSegment;
constexpr auto me = AudioSource::microphone;
constexpr auto them = AudioSource::system;

TEST(LiveAnswerMessage, MergesSpeakersAndKeepsTheNewestLines) {
    EXPECT_EQ(TranscriptAI::liveAnswerMessage(std::vector<Segment>{{them, "ok"}, {them, "so"}}, "   \n", std::nullopt),
              "Transcript:\nThem: ok so");
    EXPECT_EQ(TranscriptAI::liveAnswerMessage(std::vector<Segment>{{me, "hi"}, {them, "yo"}, {me, "ok"}},
                                              " my notes \n", std::nullopt),
              "My notes:\nmy notes\n\nTranscript:\nMe: hi\nThem: yo\nMe: ok");
    EXPECT_EQ(TranscriptAI::liveAnswerMessage(std::vector<Segment>{}, "", std::nullopt), "Transcript:\n");

    // Lines of 899 characters count 900 each: two fit the budget of 1,800 exactly, a third does not.
    const std::string text = repeat("\u00e4", 899 - 6);  // "Them: " + text = 899 characters
    const std::vector<Segment> three = {{them, text}, {me, "x"}, {them, text}, {me, repeat("y", 895)}};
    const std::string message = TranscriptAI::liveAnswerMessage(three, "", std::nullopt);
    EXPECT_EQ(message, "Transcript:\nThem: " + text + "\nMe: " + repeat("y", 895));

    const std::string huge = repeat("w ", 1000);
    EXPECT_EQ(TranscriptAI::liveAnswerMessage(std::vector<Segment>{{me, "before"}, {them, huge}}, "", std::nullopt),
              "Transcript:\nThem: " + huge);
}

TEST(LiveAnswerMessage, ReplyLanguage) {
    const std::string german =
        "Können Sie mir bitte noch einmal erklären, wie die Lieferung nächste Woche ablaufen soll und wer dafür "
        "verantwortlich ist?";
    const std::string english =
        "Could you walk me through how the delivery next week is supposed to work and who is responsible for it?";
    const std::string french =
        "Pourriez-vous m'expliquer encore une fois comment la livraison de la semaine prochaine doit se dérouler?";

    EXPECT_EQ(TranscriptAI::liveAnswerMessage(std::vector<Segment>{{me, "Hallo"}, {them, german}}, "", "de_DE"),
              "Transcript:\nMe: Hallo\nThem: " + german + "\n\nReply in German.");
    EXPECT_EQ(TranscriptAI::replyLanguage(english, std::nullopt), "English");
    EXPECT_EQ(TranscriptAI::replyLanguage(german, "en-US"), "German");
    EXPECT_EQ(TranscriptAI::replyLanguage(french, "fr_FR"), "French");
    EXPECT_EQ(TranscriptAI::replyLanguage(french, std::nullopt), std::nullopt);
    // The recogniser names some languages with other codes than the locale ("iw", "zh-Hant").
    const std::string hebrew = "האם תוכל להסביר לי שוב איך המשלוח של השבוע הבא אמור להתבצע ומי אחראי עליו?";
    const std::string traditionalChinese =
        "你能再跟我解釋一次下週的送貨要怎麼進行，以及由誰負責嗎？這件事情對我們很重要。";
    EXPECT_EQ(TranscriptAI::replyLanguage(hebrew, "he_IL"), "Hebrew");
    EXPECT_EQ(TranscriptAI::replyLanguage(traditionalChinese, "zh_TW"), "Chinese");
    EXPECT_EQ(TranscriptAI::replyLanguage("ok", "de_DE"), std::nullopt);
    EXPECT_EQ(TranscriptAI::replyLanguage("\xff\xfe not text", std::nullopt), std::nullopt);
    EXPECT_EQ(TranscriptAI::liveAnswerMessage(std::vector<Segment>{{them, "ok"}}, "", "de_DE"),
              "Transcript:\nThem: ok");
}

}  // namespace
}  // namespace quorvel
