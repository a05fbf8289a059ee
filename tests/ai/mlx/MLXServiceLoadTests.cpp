#include <chrono>
#include <memory>
#include <new>
#include <stdexcept>

#include "MLXTestSupport.h"
#include "ai/MLXServiceError.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

class MLXServiceLoad : public MLXServiceTest {
protected:
    Task<void> startLoad(const std::string& id, std::function<void(double)> progress = nullptr) {
        return start([id, progress] { return MLXService::load(id, progress); });
    }

    template <class E>
    static std::string errorOf(const Task<void>& task) {
        try {
            task.result();
        } catch (const E& e) {
            return e.what();
        } catch (const std::exception& e) {
            return std::string("other error: ") + e.what();
        }
        return "no error";
    }
};

TEST_F(MLXServiceLoad, AlreadyLoadedReturnsAtOnce) {
    auto first = startLoad(kDefaultModel);
    ASSERT_TRUE(finish(first));
    first.result();
    EXPECT_EQ(MLXService::loadedModelID(), kDefaultModel);
    EXPECT_TRUE(logs.contains("Model loaded: "));

    auto second = startLoad(kDefaultModel);
    EXPECT_TRUE(second.isDone());  // no suspension at all
    second.result();
    EXPECT_EQ(runtime->loadCount, 1);
    EXPECT_TRUE(logs.contains("Model " + kDefaultModel + " already loaded", "MLX"));
}

TEST_F(MLXServiceLoad, SecondCallerJoinsTheLoadInFlight) {
    runtime->gated = true;
    auto first = startLoad(kDefaultModel);
    ASSERT_TRUE(runtime->waitUntilLoading());
    auto second = startLoad(kDefaultModel);
    EXPECT_TRUE(logs.contains("Waiting for in-flight load of " + kDefaultModel));
    EXPECT_FALSE(second.isDone());

    runtime->openGate();
    ASSERT_TRUE(finish(first));
    first.result();
    executor.advance(200ms);
    ASSERT_TRUE(finish(second));
    second.result();
    EXPECT_EQ(runtime->loadCount, 1);
    EXPECT_EQ(MLXService::loadedModelID(), kDefaultModel);
}

TEST_F(MLXServiceLoad, JoinerReceivesTheSameFailure) {
    runtime->gated = true;
    runtime->loadFailure = [] { throw std::runtime_error("weights unreadable"); };
    auto first = startLoad(kDefaultModel);
    ASSERT_TRUE(runtime->waitUntilLoading());
    auto second = startLoad(kDefaultModel);
    runtime->openGate();
    ASSERT_TRUE(finish(first));
    executor.advance(200ms);
    ASSERT_TRUE(finish(second));

    EXPECT_EQ(errorOf<MLXServiceError>(first), "Model download failed: weights unreadable");
    EXPECT_EQ(errorOf<MLXServiceError>(second), "Model download failed: weights unreadable");
    EXPECT_TRUE(logs.contains("Failed to load model " + kDefaultModel + ": weights unreadable"));
    EXPECT_FALSE(MLXService::hasLoadedContainer());
    // The failure released the claim: the next load starts afresh.
    runtime->loadFailure = nullptr;
    runtime->gated = false;
    auto third = startLoad(kDefaultModel);
    ASSERT_TRUE(finish(third));
    third.result();
    EXPECT_EQ(runtime->loadCount, 2);
}

TEST_F(MLXServiceLoad, CancellingTheLoaderEndsLoaderAndJoinerWithCancellationError) {
    runtime->gated = true;
    auto first = startLoad(kDefaultModel);
    ASSERT_TRUE(runtime->waitUntilLoading());
    auto second = startLoad(kDefaultModel);
    first.cancel();
    ASSERT_TRUE(finish(first));
    executor.advance(200ms);
    ASSERT_TRUE(finish(second));
    EXPECT_EQ(errorOf<CancellationError>(first), "The operation was cancelled.");
    EXPECT_EQ(errorOf<CancellationError>(second), "The operation was cancelled.");
    EXPECT_FALSE(MLXService::hasLoadedContainer());
}

TEST_F(MLXServiceLoad, CancellingAJoinerLeavesTheLoadRunning) {
    runtime->gated = true;
    auto first = startLoad(kDefaultModel);
    ASSERT_TRUE(runtime->waitUntilLoading());
    auto second = startLoad(kDefaultModel);
    second.cancel();
    executor.runUntilIdle();
    ASSERT_TRUE(second.isDone());
    EXPECT_EQ(errorOf<CancellationError>(second), "The operation was cancelled.");
    runtime->openGate();
    ASSERT_TRUE(finish(first));
    first.result();
    EXPECT_EQ(MLXService::loadedModelID(), kDefaultModel);
}

struct JoinLimitCase {
    const char* name;
    bool cachedOnDisk;
    bool sameModel;
    Duration limit;
};

TEST_F(MLXServiceLoad, JoinAndWaitLimitsCountPollsOfVirtualTime) {
    const JoinLimitCase cases[] = {
        {"join, model on disk", true, true, 120s},
        {"join, model not on disk", false, true, 1800s},
        {"wait for another model, on disk", true, false, 1800s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MLXService::resetForTesting();
        MLXService::setRuntime(runtime);
        std::error_code ignored;
        fs::remove_all(hubCache, ignored);
        fs::create_directories(hubCache);
        if (c.cachedOnDisk) {
            writeSnapshot(kDefaultModel);
            writeSnapshot(kGemma);
        }
        runtime->gated = true;
        auto first = startLoad(kDefaultModel);
        ASSERT_TRUE(runtime->waitUntilLoading());
        auto waiter = startLoad(c.sameModel ? kDefaultModel : kGemma);

        advanceBy(c.limit - 200ms);
        EXPECT_FALSE(waiter.isDone());
        executor.advance(200ms);
        ASSERT_TRUE(waiter.isDone());
        EXPECT_EQ(errorOf<MLXServiceError>(waiter), "Timed out waiting for the model to load.");
        EXPECT_FALSE(first.isDone());  // the load in flight goes on

        runtime->openGate();
        ASSERT_TRUE(finish(first));
        first.result();
    }
}

TEST_F(MLXServiceLoad, CallerForAnotherModelWaitsThenLoadsItsOwn) {
    runtime->gated = true;
    auto first = startLoad(kDefaultModel);
    ASSERT_TRUE(runtime->waitUntilLoading());
    auto second = startLoad(kGemma);
    EXPECT_TRUE(logs.contains("A different model is loading \u2014 waiting before loading " + kGemma));

    runtime->openGate();
    ASSERT_TRUE(finish(first));
    EXPECT_EQ(MLXService::loadedModelID(), kDefaultModel);
    executor.advance(200ms);
    ASSERT_TRUE(runtime->waitUntilLoading());
    // Starting the second load dropped the first model.
    EXPECT_FALSE(MLXService::hasLoadedContainer());
    runtime->openGate();
    ASSERT_TRUE(finish(second));
    second.result();
    EXPECT_EQ(MLXService::loadedModelID(), kGemma);
    EXPECT_EQ(runtime->loadCount, 2);
}

// A log sink that fails on one line, as a sink whose memory ran out would.
class FailingSink final : public LogSink {
public:
    explicit FailingSink(std::string text) : text_(std::move(text)) {}
    void write(const LogRecord& record) override {
        if (record.message.find(text_) != std::string::npos) throw std::bad_alloc();
    }

private:
    std::string text_;
};

TEST_F(MLXServiceLoad, AFailureAfterTheClaimReleasesIt) {
    auto sink = std::make_shared<FailingSink>("Loading MLX model: " + kDefaultModel);
    Logger::addSink(sink);
    auto first = startLoad(kDefaultModel);
    Logger::removeSink(sink);
    ASSERT_TRUE(finish(first));
    EXPECT_THROW(first.result(), std::bad_alloc);

    // Neither another model nor the same one waits for a load that is no longer running.
    for (const std::string& id : {kGemma, kDefaultModel}) {
        auto next = startLoad(id);
        ASSERT_TRUE(executor.runUntil([&] { return next.isDone(); }, std::chrono::seconds(5))) << id;
        next.result();
        EXPECT_EQ(MLXService::loadedModelID(), id);
    }
    EXPECT_FALSE(logs.contains("A different model is loading"));
    EXPECT_FALSE(logs.contains("Waiting for in-flight load"));
}

TEST_F(MLXServiceLoad, ConfigurationCarriesTheCatalogueEndOfSequenceTokens) {
    for (const auto& id : {kDefaultModel, kQwen35, std::string("someone/not-in-catalogue")}) {
        auto task = startLoad(id);
        ASSERT_TRUE(finish(task));
        task.result();
    }
    ASSERT_EQ(runtime->configurations.size(), 3u);
    for (const auto& config : runtime->configurations) {
        EXPECT_EQ(config.revision, "main");
        EXPECT_EQ(config.defaultPrompt, "");
        EXPECT_FALSE(config.tokenizerSource);
    }
    EXPECT_TRUE(runtime->configurations[0].extraEOSTokens.empty());
    EXPECT_EQ(runtime->configurations[1].extraEOSTokens, std::set<std::string>{"<|im_end|>"});
    EXPECT_TRUE(runtime->configurations[2].extraEOSTokens.empty());
    EXPECT_EQ(MLXService::downloadSizeEstimate(kGemma), 5'400'000'000);
    EXPECT_EQ(MLXService::downloadSizeEstimate("someone/not-in-catalogue"), 2'000'000'000);
}

TEST_F(MLXServiceLoad, UnparsableRepositoryIdentifierFailsAsADownload) {
    runtime->downloadThroughSource = true;
    auto task = startLoad("not a repository");
    ASSERT_TRUE(finish(task));
    EXPECT_EQ(errorOf<MLXServiceError>(task), "Model download failed: Invalid repository identifier: not a repository");
}

TEST_F(MLXServiceLoad, ProgressMonitorRunsOnlyForADownloadWithAProgressFunction) {
    // An orphaned temporary download, old enough to be reclaimed.
    const auto orphan = tempDir / "QuorvelDownload_old";
    writeText(orphan, std::string(2'500'000, 'x'));
    fs::last_write_time(orphan, fs::file_time_type::clock::now() - 601s);

    // Not on disk, no progress function: no monitor, no reclaim.
    {
        auto task = startLoad(kDefaultModel);
        ASSERT_TRUE(finish(task));
        task.result();
        EXPECT_TRUE(fs::exists(orphan));
        EXPECT_TRUE(logs.contains("cached=false"));
    }
    MLXService::unload();

    // On disk, with a progress function: nothing reported.
    writeSnapshot(kGemma);
    std::vector<double> reports;
    {
        auto task = startLoad(kGemma, [&](double f) { reports.push_back(f); });
        ASSERT_TRUE(finish(task));
        task.result();
        EXPECT_TRUE(reports.empty());
        EXPECT_TRUE(fs::exists(orphan));
    }

    // Not on disk, with a progress function: orphans go first, then the first poll reports.
    runtime->gated = true;
    auto task = startLoad(kQwen35, [&](double f) { reports.push_back(f); });
    ASSERT_TRUE(runtime->waitUntilLoading());
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_TRUE(logs.contains("Reclaimed 2 MB of orphaned download temp files"));
    ASSERT_TRUE(executor.runUntil([&] { return !reports.empty(); }));
    EXPECT_EQ(reports.front(), 0.0);
    runtime->openGate();
    ASSERT_TRUE(finish(task));
    task.result();
    const auto count = reports.size();
    advanceBy(2s);
    EXPECT_EQ(reports.size(), count);  // the monitor stopped with the load
}

TEST_F(MLXServiceLoad, TokenizerBridgeMapsOnlyTheMissingTemplateError) {
    MLXService::TransformersLoader loader{*runtime};
    auto tokenizer = loader.load("/nowhere");
    try {
        tokenizer->applyChatTemplate({}, {}, nlohmann::json::object());
        FAIL() << "expected an error";
    } catch (const lm::RuntimeError& e) {
        EXPECT_EQ(e.kind(), lm::RuntimeError::Kind::missingChatTemplate);
    }
    EXPECT_EQ(tokenizer->encode("ab", true), (lm::TokenIDs{'a', 'b'}));
    EXPECT_EQ(tokenizer->eosToken(), "</s>");
}

}  // namespace
}  // namespace quorvel::testing
