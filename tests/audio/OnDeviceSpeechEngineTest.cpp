#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "audio/OnDeviceSpeechEngine.h"
#include "audio/SpeechLocale.h"
#include "audio/SpeechRecognizer.h"
#include "core/Logger.h"
#include "core/async/Executor.h"
#include "fakes/audio/FakeSpeechRecognizer.h"
#include "AudioTestSupport.h"
#include "testing/LogCapture.h"
#include "testing/ManualExecutor.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {

using Event = TranscriptionEvent;

struct EngineTest : ::testing::Test {
    ManualExecutor exec;
    ScopedMainExecutor scope{exec};
    LogCapture logs;
    std::shared_ptr<ScriptedSpeechDecoder::Script> script = std::make_shared<ScriptedSpeechDecoder::Script>();
    std::shared_ptr<OnDeviceSpeechEngine> engine =
        OnDeviceSpeechEngine::create(std::make_unique<ScriptedSpeechDecoder>(script), "en-US");
    std::int64_t position = 0;

    // Feeds `seconds` of speech (loud) or silence in 0.085 s buffers, as a pipeline would.
    void feed(double seconds, bool speech) {
        const auto total = std::int64_t(seconds * 16000);
        for (std::int64_t done = 0; done < total;) {
            const auto frames = std::uint32_t(std::min<std::int64_t>(1365, total - done));
            engine->feed(constantBuffer(analysisFormat(), frames, speech ? 0.5f : 0.0f), position);
            position += frames;
            done += frames;
        }
    }

    void run(const Task<void>& task) {
        ASSERT_TRUE(exec.runUntil([&] { return task.isDone(); }));
    }

    // Every event until the stream ends.
    std::vector<Event> drain() {
        std::vector<Event> events;
        auto stream = engine->events();
        Task<void> reader = spawn([stream, &events]() -> Task<void> {
            while (auto event = co_await stream.next()) events.push_back(*event);
        });
        EXPECT_TRUE(exec.runUntil([&] { return reader.isDone(); }));
        return events;
    }

    Task<void> finish() {
        return spawn([e = engine] { return e->finish(); });
    }
    Task<void> cancel() {
        return spawn([e = engine] { return e->cancel(); });
    }
};

}  // namespace

TEST_F(EngineTest, FinalsPerUtteranceOnThePipelineClockEachFollowedByAnEmptyVolatile) {
    script->utterances = {"  hello there ", "   "};
    position = 48000;  // the first buffer anchors the time line at 3 s
    feed(1, false);
    feed(1, true);
    feed(1, false);
    feed(1, true);
    feed(1, false);
    run(finish());
    const auto events = drain();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], Event::makeVolatile("hello there"));
    ASSERT_TRUE(events[1].isFinal());
    EXPECT_EQ(events[1].text, "hello there");
    EXPECT_NEAR(events[1].start, 4.0, 0.11);
    EXPECT_NEAR(events[1].end, 5.0, 0.11);
    EXPECT_EQ(events[2], Event::makeVolatile(""));
    EXPECT_EQ(events[3], Event::makeVolatile(""));  // the blank utterance gives no final
    EXPECT_EQ(script->endedUtterances, 3);          // two by voice activity, one at the end
}

TEST_F(EngineTest, FinishOnAnOpenUtteranceGivesItsFinal) {
    script->utterances = {"go forward"};
    feed(0.5, false);
    feed(1, true);
    run(finish());
    const auto events = drain();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(events[1].isFinal());
    EXPECT_EQ(events[1].text, "go forward");
    EXPECT_NEAR(events[1].start, 0.5, 0.11);
    EXPECT_EQ(events[2], Event::makeVolatile(""));
}

// A minute fed far faster than the decoder keeps up (a busy machine, a burst of buffered audio)
// is decoded whole: no sample is dropped to catch up and no final goes missing.
TEST_F(EngineTest, AudioFedFasterThanItIsDecodedIsAllDecoded) {
    constexpr int kUtterances = 20;
    for (int i = 0; i < kUtterances; ++i) script->utterances.push_back("utterance " + std::to_string(i));
    std::promise<void> decoding;
    script->hold = decoding.get_future().share();
    for (int i = 0; i < kUtterances; ++i) {
        feed(2, false);
        feed(1, true);
    }
    EXPECT_EQ(engine->backlogSeconds(), 60.0) << "the decoder is held: the whole minute waits";
    decoding.set_value();
    run(finish());
    std::vector<std::string> finals;
    for (const Event& event : drain())
        if (event.isFinal()) finals.push_back(event.text);
    ASSERT_EQ(finals.size(), std::size_t(kUtterances));
    for (int i = 0; i < kUtterances; ++i) EXPECT_EQ(finals[std::size_t(i)], "utterance " + std::to_string(i));
    EXPECT_EQ(script->processedSamples, position);
    EXPECT_EQ(engine->backlogSeconds(), 0);
}

TEST_F(EngineTest, CancelGivesNoFinalAndNoFailure) {
    script->utterances = {"go forward"};
    feed(0.5, false);
    feed(2, true);
    run(cancel());
    for (const Event& event : drain()) {
        EXPECT_FALSE(event.isFinal());
        EXPECT_FALSE(event.isFailed());
    }
    feed(1, true);  // after the end: ignored
}

TEST_F(EngineTest, SilenceOrNoAudioGivesNothing) {
    feed(5, false);
    run(finish());
    EXPECT_TRUE(drain().empty());

    engine = OnDeviceSpeechEngine::create(std::make_unique<ScriptedSpeechDecoder>(script), "en-US");
    run(finish());
    EXPECT_TRUE(drain().empty());
    EXPECT_FALSE(logs.contains("Transcriber failed"));
}

TEST_F(EngineTest, DecoderErrorWhileRunningIsOneFailedEventAndTheEnd) {
    script->utterances = {"never said"};
    script->failAfterSamples = 8000;
    feed(0.25, false);
    feed(1, true);
    const auto events = drain();  // ends by itself
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), Event::makeFailed("the decoder lost its model"));
    for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_FALSE(events[i].isFailed());
    EXPECT_TRUE(logs.contains("Transcriber failed: the decoder lost its model", "OnDeviceSpeech"));
    feed(1, true);  // nothing listens any more; nothing breaks
    run(finish());
}

TEST_F(EngineTest, FailureToFinaliseDuringFinishIsOnlyLogged) {
    script->utterances = {"go forward"};
    script->failOnEnd = true;
    feed(1, true);
    run(finish());
    for (const Event& event : drain()) EXPECT_FALSE(event.isFailed());
    EXPECT_TRUE(logs.contains("Finalizing the transcriber failed", "OnDeviceSpeech"));
}

TEST_F(EngineTest, BufferThatCannotBeConvertedLeavesTheTimeLineUnanchored) {
    engine->feed(AudioBuffer(analysisFormat(), 100), 0);  // no frames: nothing to convert
    EXPECT_TRUE(engine->isFirstBuffer());
    script->utterances = {"later"};
    position = 48000;
    feed(1, true);
    EXPECT_FALSE(engine->isFirstBuffer());
    run(finish());
    const auto events = drain();
    ASSERT_GE(events.size(), 2u);
    EXPECT_GE(events[1].start, 3.0);
}

TEST_F(EngineTest, StartGoesThroughTheInstalledRecognizer) {
    ScopedFakeSpeechRecognizer recognizer;
    struct Case {
        bool available;
        bool missing;
        const char* error;
    } cases[] = {
        {false, false, "On-device speech recognition isn't available on this computer."},
        {true, true, "The speech model for en-US is missing."},
        {true, false, nullptr},
    };
    for (const Case& c : cases) {
        recognizer->available = c.available;
        recognizer->missing = c.missing ? std::set<std::string>{"en-US"} : std::set<std::string>{};
        auto started = spawn([] { return OnDeviceSpeechEngine::start("en-US"); });
        ASSERT_TRUE(exec.runUntil([&] { return started.isDone(); }));
        if (c.error) {
            try {
                started.result();
                ADD_FAILURE() << "started";
            } catch (const std::exception& error) {
                EXPECT_STREQ(error.what(), c.error);
            }
        } else {
            ASSERT_TRUE(started.result());
            EXPECT_TRUE(logs.contains("Transcriber started: en-US, 16000 Hz, 1 ch, int16", "OnDeviceSpeech"));
        }
    }
    EXPECT_EQ(recognizer->started, (std::vector<std::string>{"en-US"}));
}

TEST(SpeechLocale, ResolutionOverTheInstalledModels) {
    using List = std::vector<std::string>;
    struct Case {
        const char* stored;
        List preferred;
        List supported;
        const char* expected;
    } cases[] = {
        {"", {"de-CH", "en-GB"}, {"en-US"}, "en-US"},           // neither has a model: the fallback
        {"", {"de-CH", "en-GB"}, {"en-US", "en-GB"}, "en-GB"},  // the first candidate with a model
        {"", {"de-CH", "en-GB"}, {"de-CH", "en-GB"}, "de-CH"},
        {"", {}, {"de-DE"}, "en-US"},                    // fallback even when not installed
        {"en", {"de-DE"}, {"de-DE", "en-US"}, "en-US"},  // "en" means en-US
        {"de", {"en-US"}, {"de-DE", "en-US"}, "de-DE"},  // a stored value is the only candidate
        {"fr-FR", {"en-US"}, {"en-US"}, "en-US"},
        {"en_GB", {}, {"en-US", "en-GB"}, "en-GB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolveSpeechLocale(c.stored, c.preferred, c.supported), c.expected)
            << "stored '" << c.stored << "' → " << c.expected;
}

TEST(SpeechLocale, PreferredLanguagesComeFromTheLocaleEnvironment) {
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
        unsetenv(name);
    }
    setenv("LANGUAGE", "de_CH:en_GB:de", 1);
    setenv("LANG", "de_CH.UTF-8", 1);
    EXPECT_EQ(preferredLanguages(), (std::vector<std::string>{"de-CH", "en-GB", "de"}));
    setenv("LANG", "C", 1);  // LANGUAGE counts only with a real locale
    EXPECT_TRUE(preferredLanguages().empty());
    setenv("LC_ALL", "pt_BR.UTF-8@euro", 1);
    unsetenv("LANGUAGE");
    EXPECT_EQ(preferredLanguages(), (std::vector<std::string>{"pt-BR"}));
    for (const Saved& s : saved) s.value ? setenv(s.name, s.value->c_str(), 1) : unsetenv(s.name);
}
