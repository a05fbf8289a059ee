/*
 * Tests generation from a snapshot folder to streamed text. The fixture writes a tiny random
 * model, loads it through a folder source with a fake tokenizer, and runs a prompt through
 * processor, token iterator and generation task, gathering text chunks and the completion record.
 * Its tests vary end-of-sequence settings, cancellation, parameters and configuration. A separate
 * test uses a real tokenizer and chat template and compares the stream with ids taken directly
 * from an iterator. The last two cover the text streamer and the sampler without a model.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TinyModel.h"
#include "fakes/lm/FakeTokenizer.h"
#include "fakes/lm/FolderSource.h"
#include "lm/CpuRuntime.h"
#include "lm/Generation.h"
#include "lm/Sampler.h"
#include "lm/tokenizer/TinyTokenizer.h"

namespace quorvel::lm {
namespace {

using testing::TempDir;

// What one run produced: all text chunks joined, and the completion record, which stays empty if
// none arrives.
struct Outcome {
    std::string text;
    std::optional<GenerateCompletionInfo> info;
};

// GoogleTest builds a new fixture for each test, so files that one test rewrites in dir_ do not
// carry over to the next.
class GenerationTest : public ::testing::Test {
protected:
    void SetUp() override {
        recipe_ = testing::tinyRecipe();
        // Cleared before the snapshot is written. A random model could otherwise pick an end token
        // at any step and cut short the runs that must reach their limit.
        recipe_.eosTokenIds = {};
        writeRandomSnapshot(dir_.path(), recipe_);
    }

    // Reads the folder anew on each call, so a test can edit the configuration files and load
    // again to see the effect. It also checks that the source was asked for the main revision and
    // for the weight files.
    std::shared_ptr<ModelContainer> load(const ModelConfiguration& configuration) {
        FolderSource source(dir_.path());
        FakeLoader loader;
        auto container = runtime_.loadContainer(source, loader, configuration, false, {}, {});
        EXPECT_EQ(source.requested, configuration.id + "@main");
        EXPECT_NE(std::find(source.patterns.begin(), source.patterns.end(), "*.safetensors"), source.patterns.end());
        return container;
    }

    // Runs one chat through the whole chain and drains its events. The cache is declared before
    // the task and thus destroyed after it, which matters because generation advances that same
    // cache.
    Outcome generate(ModelContainer& container, GenerateParameters parameters, bool cancelAtOnce = false,
                     std::string user = "Hello there") {
        return container.performWith([&](ModelContext& context) {
            UserInput input;
            input.chat = {{ChatMessage::Role::system, "Be brief."}, {ChatMessage::Role::user, user}};
            const LMInput prepared = context.processor.prepare(input);
            KVCache cache = context.model.newCache(parameters);
            auto task =
                runtime_.startGeneration(runtime_.makeTokenIterator(prepared.tokens, context.model, cache, parameters),
                                         int(prepared.tokens.size()), context.configuration, context.tokenizer);
            // The task has already been started, so some tokens may come out before the
            // cancellation is noticed.
            if (cancelAtOnce) task->cancel();
            Outcome outcome;
            // The stream ends with an empty event, not with the completion record, so the loop
            // keeps reading whatever the kind of event.
            while (auto event = task->next()) {
                if (auto* chunk = std::get_if<TextChunk>(&*event)) outcome.text += chunk->text;
                if (auto* info = std::get_if<GenerateCompletionInfo>(&*event)) outcome.info = *info;
            }
            task->wait();
            EXPECT_TRUE(outcome.info.has_value());
            if (outcome.info) {
                EXPECT_EQ(outcome.info->promptTokenCount, int(prepared.tokens.size()));
                EXPECT_GE(outcome.info->promptTime, 0.0);
            }
            return outcome;
        });
    }

    // Temperature 0 takes the most likely token each time, which makes separate runs comparable
    // token by token.
    GenerateParameters greedy(int maxTokens) {
        GenerateParameters p;
        p.temperature = 0;
        p.maxTokens = maxTokens;
        return p;
    }

    // The ids of the text "<a><b>..." the fake tokenizer produced.
    static std::vector<int32_t> ids(const std::string& text) {
        std::vector<int32_t> out;
        // For "<12><7>" the first round finds '>' at 3, reads "12" and moves on to index 4. Each
        // id must be closed by '>'.
        for (size_t i = 0; i < text.size();) {
            const size_t end = text.find('>', i);
            out.push_back(std::stoi(text.substr(i + 1, end - i - 1)));
            i = end + 1;
        }
        return out;
    }

    TempDir dir_;
    RandomSnapshotRecipe recipe_;
    CpuRuntime runtime_{ModelOptions{2, bestKernelVariant()}};
};

TEST_F(GenerationTest, StopsOnEveryKindOfEndOfSequence) {
    ModelConfiguration configuration;
    configuration.id = "test/tiny";
    const Outcome free = generate(*load(configuration), greedy(8));
    // The unrestricted run has to end at the limit; its eight tokens are the yardstick for all the
    // runs below.
    ASSERT_EQ(free.info->stopReason, StopReason::length);
    EXPECT_EQ(free.info->generationTokenCount, 8);
    const auto tokens = ids(free.text);
    ASSERT_EQ(tokens.size(), 8u);
    const int32_t stopAt = tokens[3];
    // The fourth token may have occurred earlier as well, and generation stops at its first
    // occurrence. For tokens 9, 4, 7, 4 the stop id is 4 and the expected count is 1, not 3.
    const int expectedCount = int(std::find(tokens.begin(), tokens.end(), stopAt) - tokens.begin());

    // The stop token itself is neither counted nor shown in the text.
    auto expectStop = [&](const Outcome& o, const char* how) {
        EXPECT_EQ(o.info->stopReason, StopReason::stop) << how;
        EXPECT_EQ(o.info->generationTokenCount, expectedCount) << how;
        EXPECT_EQ(ids(o.text), std::vector<int32_t>(tokens.begin(), tokens.begin() + expectedCount)) << how;
    };
    ModelConfiguration extra = configuration;
    // The fake tokenizer writes an id as its number in angle brackets, so this text names the same
    // token as stopAt.
    extra.extraEOSTokens = {"<" + std::to_string(stopAt) + ">"};
    expectStop(generate(*load(extra), greedy(8)), "extra EOS text");
    ModelConfiguration extraIds = configuration;
    extraIds.eosTokenIds = {stopAt};
    expectStop(generate(*load(extraIds), greedy(8)), "extra EOS id");

    auto config = nlohmann::json::parse(testing::readFile(dir_ / "config.json"));
    config["eos_token_id"] = stopAt;
    testing::writeFile(dir_ / "config.json", config.dump());
    expectStop(generate(*load(configuration), greedy(8)), "config.json");
    // Pointing config.json at another id leaves generation_config.json to supply the stop. There
    // the id comes second in a list, so reading only the first entry would not be enough.
    config["eos_token_id"] = 1000;
    testing::writeFile(dir_ / "config.json", config.dump());
    testing::writeFile(dir_ / "generation_config.json", nlohmann::json{{"eos_token_id", {999, stopAt}}}.dump());
    expectStop(generate(*load(configuration), greedy(8)), "generation_config.json");
}

TEST_F(GenerationTest, CancellingEndsWithCancelledNeverLength) {
    ModelConfiguration configuration;
    configuration.id = "test/tiny";
    auto container = load(configuration);
    // The limit is far too high to be reached before the cancellation takes hold. The count is
    // only bounded from above, because how many tokens slip out depends on timing.
    const Outcome atOnce = generate(*container, greedy(100000), true);
    EXPECT_EQ(atOnce.info->stopReason, StopReason::cancelled);
    EXPECT_LT(atOnce.info->generationTokenCount, 100000);

    // Cancelled while prefilling a long prompt in small steps: no token comes out.
    GenerateParameters slowPrefill = greedy(5);
    // One token per step turns the 300-character message into many short steps, leaving the
    // cancellation time to arrive before the first token is drawn.
    slowPrefill.prefillStepSize = 1;
    const Outcome inPrefill = generate(*container, slowPrefill, true, std::string(300, 'a'));
    EXPECT_EQ(inPrefill.info->stopReason, StopReason::cancelled);
    EXPECT_EQ(inPrefill.info->generationTokenCount, 0);

    // At the token limit, a cancellation already seen still wins.
    container->perform([&](ModelContext& context) {
        KVCache cache = context.model.newCache({});
        auto iterator = runtime_.makeTokenIterator({1, 2, 3}, context.model, cache, greedy(1));
        auto* dense = dynamic_cast<DenseTokenIterator*>(iterator.get());
        ASSERT_NE(dense, nullptr);
        std::atomic<bool> cancelled{false};
        dense->setCancelFlag(&cancelled);
        EXPECT_TRUE(iterator->next().has_value());
        // After one token the limit of 1 is reached and the flag is set as well, so both reasons
        // apply; the iterator must report the cancellation.
        cancelled = true;
        EXPECT_FALSE(iterator->next().has_value());
        EXPECT_EQ(dense->endReason(), StopReason::cancelled);
    });
}

// The refusal comes when the iterator is made, before any token is generated. An empty prompt is
// refused in the same way, as it would leave no logits to choose a first token from.
TEST_F(GenerationTest, UnsupportedParametersAreRefused) {
    ModelConfiguration configuration;
    configuration.id = "test/tiny";
    auto container = load(configuration);
    container->perform([&](ModelContext& context) {
        KVCache cache = context.model.newCache({});
        GenerateParameters topK = greedy(1);
        topK.topK = 5;
        EXPECT_THROW(runtime_.makeTokenIterator({1}, context.model, cache, topK), RuntimeError);
        GenerateParameters penalty = greedy(1);
        penalty.repetitionPenalty = 1.1f;
        EXPECT_THROW(runtime_.makeTokenIterator({1}, context.model, cache, penalty), RuntimeError);
        EXPECT_THROW(runtime_.makeTokenIterator({}, context.model, cache, greedy(1)), RuntimeError);
    });
}

TEST_F(GenerationTest, LoadErrorsAreRuntimeErrors) {
    auto config = nlohmann::json::parse(testing::readFile(dir_ / "config.json"));
    config["model_type"] = "mamba";
    testing::writeFile(dir_ / "config.json", config.dump());
    ModelConfiguration configuration;
    configuration.id = "test/tiny";
    FolderSource source(dir_.path());
    FakeLoader loader;
    try {
        runtime_.loadContainer(source, loader, configuration, false, {}, {});
        ADD_FAILURE() << "loaded";
    } catch (const RuntimeError& e) {
        // The kind is checked along with the text, so callers can tell an unsupported model from
        // other failures without parsing the message.
        EXPECT_EQ(e.kind(), RuntimeError::Kind::unsupportedModel);
        EXPECT_STREQ(e.what(), "Unsupported model type: mamba");
    }
    std::stop_source stop;
    // The stop is requested before loading starts. The folder still names the unsupported type, so
    // getting CancelledError also shows that the stop is noticed ahead of the model type.
    stop.request_stop();
    EXPECT_THROW(runtime_.loadContainer(source, loader, configuration, false, {}, stop.get_token()), CancelledError);
}

// The whole path the model service takes, with the real tokenizer library and a ChatML template.
TEST(CpuRuntime, GeneratesFromASnapshotWithItsOwnTokenizerAndTemplate) {
    TempDir dir;
    auto recipe = testing::tinyRecipe();
    // With no end ids in the model's own files, the stop has to come from the eos_token in
    // tokenizer_config.json.
    recipe.eosTokenIds = {};
    writeRandomSnapshot(dir.path(), recipe);
    testing::TinyVocabulary vocabulary;
    // Merges apply in order of rank: "Hello" becomes He, l, l, o, then He, ll, o, and finally
    // Hell, o.
    vocabulary.merges = {{"H", "e"}, {"l", "l"}, {"He", "ll"}};
    vocabulary.added = {{"<|endoftext|>"}, {"<|im_start|>"}, {"<|im_end|>"}};
    testing::writeFile(dir / "tokenizer.json", testing::tinyTokenizerJSON(vocabulary).dump());
    const std::string chatML =
        "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
        "{% if add_generation_prompt %}<|im_start|>assistant\n{% if enable_thinking is defined and not enable_thinking "
        "%}"
        "<think>\n\n</think>\n\n{% endif %}{% endif %}";
    testing::writeFile(dir / "tokenizer_config.json",
                       nlohmann::json{{"eos_token", "<|im_end|>"}, {"chat_template", chatML}}.dump());

    CpuRuntime runtime(ModelOptions{2, bestKernelVariant()});
    // Adapts the runtime's tokenizer loading to the interface that loadContainer expects. It keeps
    // only a reference, so the runtime has to outlive it.
    struct Loader final : TokenizerLoader {
        explicit Loader(CpuRuntime& r) : runtime(r) {}
        std::unique_ptr<Tokenizer> load(const std::filesystem::path& folder) override {
            return runtime.loadTokenizer(folder, true);
        }
        CpuRuntime& runtime;
    } loader(runtime);
    FolderSource source(dir.path());
    ModelConfiguration configuration;
    configuration.id = "test/tiny";
    auto container = runtime.loadContainer(source, loader, configuration, false, {}, {});

    container->perform([&](ModelContext& context) {
        UserInput input;
        input.chat = {{ChatMessage::Role::system, "Be brief."}, {ChatMessage::Role::user, "Hello, w\u00f6rld"}};
        // Reaches the template as a variable. The template tests that it is defined and false
        // before adding the empty think block, so leaving it out would give a different prompt.
        input.additionalContext = {{"enable_thinking", false}};
        const TokenIDs prompt = context.processor.prepare(input).tokens;
        const TokenIDs expected = context.tokenizer.encode(
            "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHello, w\u00f6rld<|im_end|>\n"
            "<|im_start|>assistant\n<think>\n\n</think>\n\n",
            false);
        EXPECT_EQ(prompt, expected);

        GenerateParameters parameters;
        parameters.temperature = 0;
        parameters.maxTokens = 24;
        // The ids, straight from an iterator...
        KVCache direct = context.model.newCache(parameters);
        auto iterator = runtime.makeTokenIterator(prompt, context.model, direct, parameters);
        TokenIDs ids;
        // The iterator is made without a tokenizer, so this loop has to look for the end marker
        // itself.
        const auto endOfText = context.tokenizer.convertTokenToId("<|im_end|>");
        while (auto id = iterator->next()) {
            if (*id == endOfText) break;
            ids.push_back(*id);
        }
        // ... and the streamed text of the same greedy generation.
        KVCache cache = context.model.newCache(parameters);
        // Starts from a cache of its own, because the direct run has already advanced the other
        // one.
        auto task = runtime.startGeneration(runtime.makeTokenIterator(prompt, context.model, cache, parameters),
                                            int(prompt.size()), context.configuration, context.tokenizer);
        std::string text;
        std::optional<GenerateCompletionInfo> info;
        while (auto event = task->next()) {
            if (auto* chunk = std::get_if<TextChunk>(&*event)) text += chunk->text;
            if (auto* record = std::get_if<GenerateCompletionInfo>(&*event)) info = *record;
        }
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->generationTokenCount, int(ids.size()));
        // Fewer than 24 ids means the end marker came first; exactly 24 means the limit did.
        EXPECT_EQ(info->stopReason, ids.size() == 24 ? StopReason::length : StopReason::stop);
        EXPECT_EQ(text, context.tokenizer.decode(ids));
        // Each drawn token is fed back to get the next, except the last one at the limit. With a
        // 40-token prompt, 24 ids leave the offset at 63, while 10 ids followed by the end marker
        // leave it at 50.
        EXPECT_EQ(cache.front()->offset(), int(prompt.size() + ids.size()) - (ids.size() == 24 ? 1 : 0));
    });
}

TEST(TextStreamer, HoldsBackSplitCharacters) {
    FakeTokenizer tokenizer;
    TextStreamer streamer(tokenizer);
    EXPECT_EQ(streamer.push(5), "<5>");
    // Ids 300 and 301 stand for the two UTF-8 bytes of one character. The first yields nothing
    // until the second completes it, so no chunk carries half a character.
    EXPECT_EQ(streamer.push(300), "");
    EXPECT_EQ(streamer.push(301), "\xC3\xA9");
    EXPECT_EQ(streamer.push(300), "");
    EXPECT_EQ(streamer.finish(), "\xC3");  // an unfinished character is flushed at the end
}

TEST(Sampler, TemperatureTopPAndSeed) {
    std::vector<float> logits = {0.0f, 3.0f, 2.9f, -1.0f};
    // At temperature 0 the highest logit wins, whatever top-p and the seed are.
    Sampler greedy(0.0f, 0.9f, 1);
    EXPECT_EQ(greedy.sample(logits), 1);
    // The best token holds about 0.51 of the mass. That already exceeds 0.01 before the second
    // token is considered, so only the first stays, even though the two logits are close.
    Sampler narrow(1.0f, 0.01f, 1);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(narrow.sample(logits), 1);

    // Two equal candidates and one 35 lower; at temperature 0.7 the gap becomes 50, making the
    // third too unlikely to turn up in 2000 draws.
    const std::vector<float> even = {5.0f, 5.0f, -30.0f};
    for (float topP : {1.0f, 0.9f}) {
        // Both samplers must draw equally often to stay in step, since each draw moves its
        // generator on.
        Sampler a(0.7f, topP, 42), b(0.7f, topP, 42);
        int first = 0;
        for (int i = 0; i < 2000; ++i) {
            const int32_t x = a.sample(even);
            EXPECT_EQ(x, b.sample(even)) << "same seed, same draws";
            EXPECT_NE(x, 2) << topP;
            first += x == 0;
        }
        // An even split gives 1000 on average with a standard deviation of about 22, so the bounds
        // lie more than six deviations away.
        EXPECT_GT(first, 850) << topP;
        EXPECT_LT(first, 1150) << topP;
    }
    // Top-p counts the mass before a token: with 0.6 of the mass on the first token, 0.55 keeps
    // only it and 0.65 keeps the second too.
    const std::vector<float> skewed = {std::log(0.6f), std::log(0.4f)};
    // Logarithms of probabilities serve as logits, so at temperature 1 the softmax gives back
    // exactly 0.6 and 0.4.
    Sampler keepOne(1.0f, 0.55f, 3), keepTwo(1.0f, 0.65f, 3);
    int second = 0;
    for (int i = 0; i < 400; ++i) {
        EXPECT_EQ(keepOne.sample(skewed), 0);
        second += keepTwo.sample(skewed) == 1;
    }
    // About 160 of the 400 draws should pick the second token, so 100 leaves ample room for
    // chance.
    EXPECT_GT(second, 100);
}

}  // namespace
}  // namespace quorvel::lm
