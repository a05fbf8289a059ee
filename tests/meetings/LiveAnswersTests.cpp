#include "meetings/LiveAnswers.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/SettingsManager.h"
#include "core/Logger.h"
#include "core/SettingsStore.h"
#include "core/Text.h"
#include "core/async/Executor.h"
#include "fakes/ai/FakeCompletionProvider.h"
#include "fakes/meetings/FakeLiveAnswersRecording.h"
#include "meetings/AnswerPanel.h"
#include "testing/LogCapture.h"
#include "testing/ManualExecutor.h"

using namespace quorvel;
using namespace std::chrono_literals;
using Content = AnswerPanel::Content;

namespace {

TranscriptSegment segment(AudioSource source, std::string text, double start) {
    TranscriptSegment s;
    s.source = source;
    s.text = std::move(text);
    s.start = start;
    s.end = start + 1;
    return s;
}
TranscriptSegment them(std::string text, double start = 0) {
    return segment(AudioSource::system, std::move(text), start);
}
TranscriptSegment me(std::string text, double start = 0) {
    return segment(AudioSource::microphone, std::move(text), start);
}

struct LiveAnswersTest : ::testing::Test {
    ManualExecutor exec;
    ScopedMainExecutor scope{exec};
    std::shared_ptr<InMemorySettingsStore> settings = std::make_shared<InMemorySettingsStore>();
    std::shared_ptr<FakeLiveAnswersRecording> recording = std::make_shared<FakeLiveAnswersRecording>();
    FakeCompletionProvider provider;
    std::unique_ptr<LiveAnswers> answers;

    void SetUp() override {
        SettingsStore::setShared(settings);
        settings->setBool(SettingsKeys::liveAnswersEnabled, true);
        settings->setString(SettingsKeys::aiProvider, "OpenAI");
        AnswerPanel::reset();
        answers = std::make_unique<LiveAnswers>(recording, provider.function());
    }
    void TearDown() override {
        answers->reset();
        provider.finishAll();
        exec.runUntilIdle();
        answers.reset();
        exec.runUntilIdle();
        AnswerPanel::reset();
        SettingsStore::setShared(nullptr);
    }

    // A final segment as the recorder hands it over: recorded first, then received.
    void hear(const TranscriptSegment& s) {
        recording->allSegments.push_back(s);
        answers->receive(s);
        exec.runUntilIdle();
    }
    void wait(Duration d) {
        exec.advance(d);
        exec.runUntilIdle();
    }
    std::optional<Content> card() const { return AnswerPanel::content(); }
};

}  // namespace

TEST(LiveAnswersRequests, QuestionsAndRequestsAreToldFromStatements) {
    struct Case {
        const char* text;
        bool request;
    };
    const std::vector<Case> cases{
        // The examples of the behaviour.
        {"Tell me about your last project.", true},
        {"So can you please explain the pricing.", true},
        {"Erklären Sie mir das.", true},
        {"Erklären ist schwer.", false},
        {"Could you erklären das", true},
        {"We will describe it later.", false},
        // A question mark anywhere, even among statements.
        {"We shipped it. Did it work? Fine.", true},
        {"Is it?", true},
        {"?", true},
        // Sentences split at . ! ; and any one of them may be the request.
        {"We will describe it later. Tell me more", true},
        {"Great! Describe the setup", true},
        {"Fine; explain the plan", true},
        {"Explain, then, the plan", true},
        {"Thanks. See you.", false},
        {"", false},
        {"...", false},
        // Lead words, as many as stand in a row, but only at the start.
        {"So and okay now explain it", true},
        {"Alright then well first also describe it", true},
        {"Und dann bitte erklär das", true},
        {"Na gut jetzt erzähl mal", true},
        {"We explain it", false},
        {"So we explain it", false},
        // Polite openings, one of them, with the softeners after it.
        {"Can you walk me through the design", true},
        {"Would you maybe please talk me through it", true},
        {"Could you give me an example", true},
        {"Kannst du mal beschreiben, wie das geht", true},
        {"Können Sie uns bitte kurz erklären", true},
        {"Könnten Sie vielleicht erzählen", true},
        {"Könntest du mir beschreiben", true},
        {"Can you could you explain", false},
        {"You can explain", false},
        {"Can you", false},
        {"Can you please", false},
        {"Please maybe explain", false},  // "maybe" softens only after an opening
        // Request phrases: the whole rest, or followed by a space; never a longer word.
        {"Describe", true},
        {"Take me through the numbers", true},
        {"Talk about the budget", true},
        {"Tellme about it", false},
        {"Describes the setup", false},
        {"Erkläre den Ablauf", true},
        {"Beschreib ihn", true},
        {"Erzähle", true},
        // Request verbs: after an opening, or followed by "sie".
        {"Beschreiben Sie den Ablauf", true},
        {"Erzählen sie", true},
        {"Erklären wir das", false},
        {"Erklären", false},
        {"Can you erzählen", true},
        // Words are compared lower-cased, without punctuation at their ends.
        {"TELL ME MORE", true},
        {"\"Explain,\" she said", true},
        {"(Describe) it", true},
        {"ERKLÄREN SIE ES", true},
        {"Hey, tell me more", false},
        // Only single spaces separate words; other white space stays inside a word.
        {"Tell  me more", true},
        {"Tell\tme more", false},
    };
    for (const auto& c : cases) EXPECT_EQ(LiveAnswers::isRequest(c.text), c.request) << '"' << c.text << '"';
}

TEST(LiveAnswersRequests, SentencesDropEmptyPieces) {
    EXPECT_EQ(LiveAnswers::sentences("A. B!; C"), (std::vector<std::string>{"A", " B", " C"}));
    EXPECT_TRUE(LiveAnswers::sentences("..!;").empty());
}

TEST(LiveAnswersPrompts, EachStyleIsItsLinesWithoutATrailingLineFeed) {
    struct Case {
        const std::string& prompt;
        std::size_t lines;
        const char* first;
        const char* last;
    };
    const std::vector<Case> cases{
        {LiveAnswers::interviewPrompt(), 8, "You help me (the speaker \"Me\") answer questions live", "No preamble."},
        {LiveAnswers::meetingPrompt(), 9, "You help me (the speaker \"Me\") during a live meeting.",
         "quote them like transcript lines."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<std::size_t>(std::count(c.prompt.begin(), c.prompt.end(), '\n')) + 1, c.lines);
        EXPECT_EQ(c.prompt.rfind(c.first, 0), 0u);
        EXPECT_TRUE(c.prompt.ends_with(c.last));
        EXPECT_EQ(c.prompt.find("\n\n"), std::string::npos);
    }
}

TEST_F(LiveAnswersTest, EnabledOnlyWithTheSettingOnAndAStoredWebProvider) {
    struct Case {
        std::optional<bool> setting;
        std::optional<std::string> provider;
        bool enabled;
    };
    const std::vector<Case> cases{
        {true, "OpenAI", true},      {true, "OpenRouter", true},      {true, "Custom Endpoint", true},
        {true, std::nullopt, false},  // the provider's default is on-device
        {true, "On-Device", false},  {true, "openai", false},         {true, "", false},
        {false, "OpenAI", false},    {std::nullopt, "OpenAI", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << (c.setting ? (*c.setting ? "on" : "off") : "unset") << " / " << c.provider.value_or("(none)"));
        if (c.setting) settings->setBool(SettingsKeys::liveAnswersEnabled, *c.setting);
        else settings->removeValue(SettingsKeys::liveAnswersEnabled);
        if (c.provider) settings->setString(SettingsKeys::aiProvider, *c.provider);
        else settings->removeValue(SettingsKeys::aiProvider);
        EXPECT_EQ(LiveAnswers::isEnabled(), c.enabled);

        // Switched off, a whole question turn shows and asks nothing.
        answers->reset();
        provider.calls.clear();
        answers->prepare();
        exec.runUntilIdle();
        hear(them("What does it cost?"));
        wait(2s);
        EXPECT_EQ(AnswerPanel::isShown(), c.enabled);
        EXPECT_EQ(provider.calls.size(), c.enabled ? 2u : 0u) << "warm-up and question";
    }
}

TEST_F(LiveAnswersTest, PrepareShowsListeningAndWarmsUpWhoseFailureIsOnlyLogged) {
    LogCapture logs;
    answers->prepare();
    exec.runUntilIdle();
    EXPECT_EQ(card(), Content::listening());
    ASSERT_EQ(provider.calls.size(), 1u);
    EXPECT_EQ(provider.calls[0]->system, "Reply with OK.");
    EXPECT_EQ(provider.calls[0]->user, "OK");
    provider.fail(0, "Invalid API key.");
    exec.runUntilIdle();
    EXPECT_TRUE(logs.contains("Live-answer warm-up failed:", "LiveAnswers"));
    EXPECT_EQ(card(), Content::listening());
    EXPECT_FALSE(answers->isWorking.get());
}

TEST_F(LiveAnswersTest, AMicrophoneSegmentShowsTheListeningCardButNeverStartsATurn) {
    hear(me("Can you explain that?"));
    EXPECT_EQ(card(), Content::listening());
    EXPECT_TRUE(answers->turn().empty());
    EXPECT_FALSE(answers->isWaitingForTurnEnd());
    wait(20s);
    EXPECT_TRUE(provider.calls.empty());
}

TEST_F(LiveAnswersTest, FiveSegmentsInARowLeaveTheLatestFourAndTheQuestionJoinsThem) {
    for (int i = 1; i <= 5; ++i) {
        hear(them("part " + std::to_string(i), i));
        wait(1s);  // less than the first wait: every segment restarts it
    }
    EXPECT_TRUE(provider.calls.empty());
    ASSERT_EQ(answers->turn().size(), 4u);
    EXPECT_EQ(answers->turn().front().text, "part 2");
    recording->allSegments.back().text = "part 5?";
    answers->answerLast();
    exec.runUntilIdle();
    EXPECT_EQ(card(), Content::working("part 2 part 3 part 4 part 5"));
}

TEST_F(LiveAnswersTest, TheReplyIsRequestedWhenTheOtherSideStopsProducingPartialTextAtFifteenSecondsAtTheLatest) {
    struct Case {
        const char* name;
        std::optional<Duration> partialEndsAt;  // none: partial text never ends
        Duration askedAt;
    };
    const std::vector<Case> cases{
        {"no partial text: after the first wait", 0ms, 1500ms},
        {"partial text until 2.9 s: at the next check", 2900ms, 3000ms},
        {"partial text until exactly a check", 2400ms, 2400ms},
        {"partial text never ends: 15 s", std::nullopt, 15s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answers->reset();
        provider.calls.clear();
        exec.runUntilIdle();
        const TimePoint start = exec.now();
        if (!c.partialEndsAt || *c.partialEndsAt > 0ms) recording->volatileTexts[AudioSource::system] = "and one more";
        hear(them("Tell me about the rollout."));
        if (c.partialEndsAt && *c.partialEndsAt > 0ms) {
            exec.advance(*c.partialEndsAt - 1ms);
            recording->volatileTexts[AudioSource::system].clear();
        }
        exec.advance(start + c.askedAt - 1ms - exec.now());
        exec.runUntilIdle();
        EXPECT_TRUE(provider.calls.empty())
            << "not before " << std::chrono::duration<double>(c.askedAt).count() << " s";
        wait(1ms);
        EXPECT_EQ(provider.calls.size(), 1u);
        recording->volatileTexts.clear();
    }
}

TEST_F(LiveAnswersTest, ATurnThatIsNoRequestIsDropped) {
    hear(them("We moved the launch to May."));
    wait(2s);
    EXPECT_TRUE(provider.calls.empty());
    EXPECT_TRUE(answers->turn().empty());
    EXPECT_EQ(card(), Content::listening());
}

TEST_F(LiveAnswersTest, TheRequestSendsTheTranscriptUpToTheTurnWithTheNotesAndShowsTheReplyWithItsTime) {
    LogCapture logs;
    recording->notes = "Pricing: 10 euros a month.";
    hear(me("Hello, thanks for joining.", 0));
    hear(them("Quick one about pricing.", 2));
    // Before the turn's wait ends, the user answers; that line came after the question began.
    recording->allSegments.push_back(me("Sure, go on.", 5));
    hear(them("What does it cost?", 6));
    ASSERT_EQ(answers->turn().size(), 2u);
    wait(1500ms);

    ASSERT_EQ(provider.calls.size(), 1u);
    const auto& call = *provider.calls[0];
    EXPECT_EQ(call.system, LiveAnswers::meetingPrompt());
    EXPECT_NE(call.user.find("Me: Hello, thanks for joining."), std::string::npos) << call.user;
    EXPECT_NE(call.user.find("Them: Quick one about pricing. What does it cost?"), std::string::npos) << call.user;
    EXPECT_EQ(call.user.find("Sure, go on."), std::string::npos) << "segments after the turn began are left out";
    EXPECT_NE(call.user.find("Pricing: 10 euros a month."), std::string::npos);
    EXPECT_TRUE(answers->isWorking.get());
    EXPECT_EQ(card(), Content::working("Quick one about pricing. What does it cost?"));

    wait(2500ms);
    provider.reply(0, "  It is 10 euros a month.\n");
    exec.runUntilIdle();
    EXPECT_EQ(card(),
              Content::answer("Quick one about pricing. What does it cost?", "  It is 10 euros a month.\n", 2.5));
    EXPECT_FALSE(answers->isWorking.get());
    EXPECT_TRUE(
        logs.contains("Live answer in 2.50s, " + std::to_string(text::graphemeCount(call.user)) + " input characters"));
}

TEST_F(LiveAnswersTest, TheInterviewStyleChoosesItsPrompt) {
    struct Case {
        std::optional<std::string> style;
        const std::string& prompt;
    };
    const std::vector<Case> cases{
        {"interview", LiveAnswers::interviewPrompt()},
        {"meeting", LiveAnswers::meetingPrompt()},
        {std::nullopt, LiveAnswers::meetingPrompt()},
        {"Interview", LiveAnswers::meetingPrompt()},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].style) settings->setString(SettingsKeys::liveAnswerStyle, *cases[i].style);
        else settings->removeValue(SettingsKeys::liveAnswerStyle);
        answers->reset();
        answers->ask({them("Explain it")});
        exec.runUntilIdle();
        ASSERT_EQ(provider.calls.size(), i + 1);
        EXPECT_EQ(provider.calls[i]->system, cases[i].prompt) << cases[i].style.value_or("(none)");
    }
}

TEST_F(LiveAnswersTest, TheReplyLanguageFollowsTheRunningMeetingsLocale) {
    // German text in a German meeting: the message asks for a German reply; without the meeting in the
    // store the locale is unknown, and English is still recognised.
    recording->locales = {{"2026-12-16T10-00-00", "de-DE"}};
    answers->ask(
        {them("Können Sie mir bitte erklären, wie die Abrechnung am Monatsende funktioniert und wer sie prüft?")});
    exec.runUntilIdle();
    ASSERT_EQ(provider.calls.size(), 1u);
    EXPECT_NE(provider.calls[0]->user.find("Reply in German."), std::string::npos) << provider.calls[0]->user;
}

TEST_F(LiveAnswersTest, TurnsThatArriveDuringARequestWaitTheLatestIsAskedAfterASuccessAndDroppedAfterAFailure) {
    for (bool succeed : {true, false}) {
        SCOPED_TRACE(succeed ? "success" : "failure");
        answers->reset();
        provider.calls.clear();
        answers->ask({them("Explain the first thing")});
        exec.runUntilIdle();
        answers->ask({them("Explain the second thing")});
        answers->ask({them("Explain the third thing")});
        ASSERT_TRUE(answers->pending().has_value());
        EXPECT_EQ(answers->pending()->front().text, "Explain the third thing");
        EXPECT_EQ(provider.calls.size(), 1u);

        if (succeed) provider.reply(0, "First.");
        else provider.fail(0, "The server answered 500.");
        exec.runUntilIdle();
        EXPECT_FALSE(answers->pending().has_value());
        if (succeed) {
            ASSERT_EQ(provider.calls.size(), 2u);
            EXPECT_NE(provider.calls[1]->user.find("Explain the third thing"), std::string::npos);
            EXPECT_EQ(card(), Content::working("Explain the third thing"));
            EXPECT_TRUE(answers->isWorking.get());
        } else {
            EXPECT_EQ(provider.calls.size(), 1u);
            EXPECT_EQ(card(), Content::error("The server answered 500."));
            EXPECT_FALSE(answers->isWorking.get());
        }
    }
}

TEST_F(LiveAnswersTest, AFailedRequestShowsItsMessageThenTheLastAnswerReturns) {
    LogCapture logs;
    answers->ask({them("Explain it")});
    exec.runUntilIdle();
    provider.reply(0, "Like this.");
    exec.runUntilIdle();
    answers->ask({them("Explain more")});
    exec.runUntilIdle();
    provider.fail(1, "The request timed out.");
    exec.runUntilIdle();
    EXPECT_EQ(card(), Content::error("The request timed out."));
    EXPECT_TRUE(logs.contains("Live answer failed:", "LiveAnswers"));
    wait(4s);
    EXPECT_EQ(card(), Content::answer("Explain it", "Like this.", 0));
}

TEST_F(LiveAnswersTest, AnOutcomeAfterLiveAnswersWereSwitchedOffHidesThePanel) {
    for (bool succeed : {true, false}) {
        settings->setBool(SettingsKeys::liveAnswersEnabled, true);
        answers->reset();
        provider.calls.clear();
        answers->ask({them("Explain it")});
        exec.runUntilIdle();
        settings->setString(SettingsKeys::aiProvider, "On-Device");
        if (succeed) provider.reply(0, "Like this.");
        else provider.fail(0, "Invalid API key.");
        exec.runUntilIdle();
        EXPECT_FALSE(AnswerPanel::isShown()) << succeed;
        EXPECT_FALSE(answers->isWorking.get());
        settings->setString(SettingsKeys::aiProvider, "OpenAI");
    }
}

TEST_F(LiveAnswersTest, ALateOutcomeAfterAResetOrForAnEarlierMeetingChangesNothing) {
    struct Case {
        const char* name;
        bool reset;
        bool succeed;
    };
    const std::vector<Case> cases{
        {"reset, then a reply", true, true},
        {"reset, then a failure", true, false},
        {"another meeting, then a reply", false, true},
        {"another meeting, then a failure", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answers->reset();
        provider.calls.clear();
        recording->id = "2026-12-16T10-00-00";
        answers->ask({them("Explain it")});
        exec.runUntilIdle();
        answers->ask({them("Explain more")});  // waits behind it
        if (c.reset) {
            answers->reset();
        } else {
            recording->id = "2026-12-16T11-00-00";
        }
        if (c.succeed) provider.reply(0, "Late.");
        else provider.fail(0, "Late failure.");
        exec.runUntilIdle();
        EXPECT_EQ(provider.calls.size(), 1u) << "the waiting turn is not asked";
        if (c.reset) {
            EXPECT_FALSE(AnswerPanel::isShown());
            EXPECT_FALSE(answers->isWorking.get());
            EXPECT_FALSE(answers->pending().has_value());
        } else {
            EXPECT_EQ(card(), Content::working("Explain it")) << "nothing of the old meeting's outcome is shown";
        }
    }
}

TEST_F(LiveAnswersTest, AskDoesNothingWhenNotRecordingDisabledOrEmpty) {
    answers->ask({});
    recording->recording = false;
    answers->ask({them("Explain it")});
    recording->recording = true;
    settings->setBool(SettingsKeys::liveAnswersEnabled, false);
    answers->ask({them("Explain it")});
    exec.runUntilIdle();
    EXPECT_TRUE(provider.calls.empty());
    EXPECT_FALSE(answers->isWorking.get());
    EXPECT_FALSE(AnswerPanel::isShown());
}

TEST_F(LiveAnswersTest, ReceivingWhileSwitchedOffHidesThePanelAndDropsTheTurn) {
    hear(them("Tell me about"));
    ASSERT_TRUE(AnswerPanel::isShown());
    settings->setBool(SettingsKeys::liveAnswersEnabled, false);
    hear(me("ok"));
    EXPECT_FALSE(AnswerPanel::isShown());
    EXPECT_TRUE(answers->turn().empty());
    EXPECT_FALSE(answers->isWaitingForTurnEnd());
    wait(20s);
    EXPECT_TRUE(provider.calls.empty());
}

TEST_F(LiveAnswersTest, AnswerLastTakesTheTurnElseTheOtherSidesLastSegmentElseNothing) {
    // The current turn, without request detection, ending its wait.
    hear(them("We moved the launch."));
    answers->answerLast();
    exec.runUntilIdle();
    EXPECT_FALSE(answers->isWaitingForTurnEnd());
    EXPECT_TRUE(answers->turn().empty());
    ASSERT_EQ(provider.calls.size(), 1u);
    EXPECT_EQ(card(), Content::working("We moved the launch."));
    provider.reply(0, "Good.");
    exec.runUntilIdle();
    wait(2s);
    EXPECT_EQ(provider.calls.size(), 1u) << "the cancelled wait asks nothing";

    // An empty turn: the last call-audio segment of the meeting.
    recording->allSegments.push_back(them("Earlier line.", 1));
    recording->allSegments.push_back(me("My own line.", 2));
    answers->answerLast();
    exec.runUntilIdle();
    ASSERT_EQ(provider.calls.size(), 2u);
    EXPECT_EQ(card(), Content::working("Earlier line."));
    provider.reply(1, "Yes.");
    exec.runUntilIdle();

    // No call-audio segment at all.
    recording->allSegments = {me("Only me.")};
    answers->answerLast();
    exec.runUntilIdle();
    EXPECT_EQ(provider.calls.size(), 2u);
}

TEST_F(LiveAnswersTest, ResetCancelsTheRequestAndTheWaitAndHidesThePanel) {
    hear(them("Explain it"));
    wait(1500ms);
    ASSERT_EQ(provider.calls.size(), 1u);
    hear(them("Tell me more"));
    answers->ask({them("Explain again")});
    ASSERT_TRUE(answers->pending().has_value());
    answers->reset();
    exec.runUntilIdle();
    EXPECT_FALSE(answers->isWorking.get());
    EXPECT_FALSE(answers->pending().has_value());
    EXPECT_TRUE(answers->turn().empty());
    EXPECT_FALSE(answers->isWaitingForTurnEnd());
    EXPECT_FALSE(AnswerPanel::isShown());
    wait(20s);
    EXPECT_EQ(provider.calls.size(), 1u);
}
