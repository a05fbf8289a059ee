// The on-device model section's rules: the row's status table, the picker titles, refreshState
// rewriting a bad "mlxModel", loading through the shared load controller, the downloaded list
// (sorted, named, outdated scans dropped) and delete, over the model service's files in a private
// hub cache and a fake runtime.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "ai/MLXModelLoadController.h"
#include "ai/MLXServiceError.h"
#include "ai/mlx/MLXTestSupport.h"
#include "settings/MLXProviderController.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using P = MLXProviderController;

// Each test gets its own load controller, but the controllers built inside one test share it, so
// tests that loop over cases compare its counters with a value read beforehand. Work queued for
// the main thread runs only while the test pumps the executor.
class MLXProviderControllerTest : public MLXServiceTest {
protected:
    void SetUp() override {
        MLXServiceTest::SetUp();
        loader = std::make_shared<MLXModelLoadController>();
    }
    // The order matters. The load is cancelled and waited out while the executor and fake runtime
    // still exist, then the controller is released, then late background results are drained, and
    // only then does the base class tear down what they use.
    void TearDown() override {
        loader->cancelLoad();
        waitFor([&] { return !loader->isWorking.get(); });
        controller.reset();
        // Let scans and cache checks still on the pool come back before the executor goes.
        executor.runUntil([] { return false; }, 300ms);
        MLXServiceTest::TearDown();
    }

    // Returns a fresh set of live functions with only the load controller swapped. A test can
    // replace single functions in its copy before passing it to show or P::make.
    MLXProviderServices services() {
        auto s = MLXProviderServices::live();
        s.loader = loader;
        return s;
    }
    // Builds a controller, opens the section and pumps until the first scan is done. The wait's
    // result is dropped, so a timeout does not fail here; tests that depend on the list or the
    // cache state assert it themselves.
    std::shared_ptr<P> show(MLXProviderServices s) {
        controller = P::make(std::move(s));
        controller->appeared();
        // The generation is tested first because an executor with no work yet would otherwise look
        // settled before the scan had begun.
        waitFor([&] { return controller->refreshGeneration > 0 && scansSettled(); });
        return controller;
    }
    std::shared_ptr<P> show() { return show(services()); }
    // The predicate is never true, so each call pumps queued work for the full 20 ms and only then
    // looks for work still pending. Calling it therefore moves the test forward; it is not a plain
    // query.
    bool scansSettled() {
        executor.runUntil([] { return false; }, 20ms);
        return executor.pendingWork() == 0;
    }
    // Gives a model a known weight on disk. The default name means a second call for the same id
    // targets the same blob rather than adding one.
    void writeBlob(const std::string& id, size_t bytes, const std::string& name = "blob") {
        writeText(hubCache / MLXService::hubFolderName(id) / "blobs" / name, std::string(bytes, 'x'));
    }

    // The test body runs as main-thread work, as the window's code does.
    CurrentExecutorScope onMain{&executor};
    std::shared_ptr<MLXModelLoadController> loader;
    std::shared_ptr<P> controller;
};

TEST(MLXProviderStatus, TheStatusAreaTable) {
    using S = P::Status;
    struct Case {
        bool working, cached, loaded;
        S want;
    };
    // All eight combinations are listed. While working, the cached flag alone picks loading or
    // downloading, and loaded is ignored. When idle, loaded wins over cached, so a loaded model
    // with no cached files still reads as loaded.
    const Case cases[] = {
        {true, true, false, S::loading},      {true, true, true, S::loading},
        {true, false, false, S::downloading}, {true, false, true, S::downloading},
        {false, true, true, S::loaded},       {false, false, true, S::loaded},
        {false, true, false, S::downloaded},  {false, false, false, S::notDownloaded},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(P::status(c.working, c.cached, c.loaded), c.want) << c.working << c.cached << c.loaded;
    }
    // Percentages are cut, not rounded: 0.999 gives 99, so 100 is not shown before the work is
    // complete. An exact 0.99 must still give 99 and not slip to 98.
    for (const auto& [progress, want] :
         std::vector<std::pair<double, int>>{{0, 0}, {0.5, 50}, {0.999, 99}, {0.99, 99}}) {
        EXPECT_EQ(P::percent(progress), want) << progress;
    }
}

TEST(MLXProviderStatus, PickerTitlesFollowTheCatalogue) {
    const auto& catalogue = SettingsManager::mlxModels();
    // This has to be an ASSERT, since the lines below index up to entry 3.
    ASSERT_EQ(catalogue.size(), 4u);
    EXPECT_EQ(P::pickerTitle(catalogue[0].id), "Qwen3 4B \u2605 (~2.3 GB)");
    EXPECT_EQ(P::pickerTitle(catalogue[1].id), "Gemma 4 E4B (~5.1 GB)");
    EXPECT_EQ(P::pickerTitle(catalogue[3].id), "Qwen3.5 9B (~6.0 GB)");
}

TEST_F(MLXProviderControllerTest, RefreshStateRewritesAModelOutsideTheCatalogue) {
    struct Case {
        // No value means the key is absent, which differs from a stored empty string: the empty
        // string is rewritten to the default, the absent key is left alone.
        std::optional<std::string> stored;
        std::string want;
    };
    const Case cases[] = {
        {"someone/else-model", kDefaultModel},
        {"", kDefaultModel},
        {"mlx-community/qwen3-4b-instruct-2507-4bit", kDefaultModel},  // ids are case-sensitive
        {kGemma, kGemma},
        {std::nullopt, kDefaultModel},
    };
    for (const auto& c : cases) {
        // The value left by the previous case would otherwise still be stored, and the absent case
        // could not be tested.
        settings->removeValue(SettingsKeys::mlxModel);
        if (c.stored) settings->setString(SettingsKeys::mlxModel, *c.stored);
        const bool rewrites = c.stored && *c.stored != c.want;
        int loadedReads = 0;
        auto s = services();
        // Counts how often a refresh reaches the loaded-model read, and reports that nothing is
        // loaded.
        s.loadedModelID = [&] {
            ++loadedReads;
            return std::optional<std::string>();
        };
        // The load controller lives across all five cases, so only the difference from this
        // reading is meaningful.
        const int64_t checksBefore = loader->cacheCheckGeneration.get();
        loader->errorMessage = "old failure";
        show(s);
        // For the absent key the expected text is "<absent>": selection() falls back to the
        // default model without writing it to the settings. In the other cases the stored value
        // must equal the wanted id.
        EXPECT_EQ(settings->stringValue(SettingsKeys::mlxModel).value_or("<absent>"),
                  c.stored || rewrites ? c.want : "<absent>")
            << c.stored.value_or("-");
        EXPECT_EQ(controller->selection(), c.want);
        // The rewrite stops that run; only the run for the new value checks the cache and the loaded model.
        EXPECT_EQ(loader->cacheCheckGeneration.get() - checksBefore, 1);
        EXPECT_EQ(loadedReads, 1);
        EXPECT_FALSE(loader->errorMessage.get());
        controller->handleDisappear();
    }
}

TEST_F(MLXProviderControllerTest, LoadedStateFollowsTheSelection) {
    writeSnapshot(kDefaultModel);
    writeSnapshot(kGemma);
    show();
    // The cache check finishes in the background, so the status is meaningful only after this
    // wait.
    EXPECT_TRUE(waitFor([&] { return loader->isModelCached.get(); }));
    EXPECT_EQ(controller->status(), P::Status::downloaded);
    controller->load();
    EXPECT_TRUE(loader->isWorking.get());
    // Gemma is not the selected model here, so the refusal can only come from the load in flight.
    EXPECT_FALSE(controller->canDelete({kGemma, "Gemma 4 E4B", 1, true})) << "nothing is deleted while loading";
    ASSERT_TRUE(waitFor([&] { return !loader->isWorking.get(); }));
    EXPECT_TRUE(controller->isModelLoaded.get());
    EXPECT_EQ(controller->status(), P::Status::loaded);
    // Another choice shows its own state; the earlier model stays loaded.
    controller->select(kGemma);
    // The flag means that the selected model is the loaded one, not that some model is loaded, so
    // it drops as soon as the selection moves.
    EXPECT_FALSE(controller->isModelLoaded.get());
    EXPECT_EQ(controller->status(), P::Status::downloaded);
    EXPECT_EQ(MLXService::loadedModelID(), kDefaultModel);
    controller->select(kDefaultModel);
    waitFor([&] { return scansSettled(); });
    // Unloading frees the model but leaves its files, so the status falls back to downloaded
    // rather than notDownloaded.
    controller->unload();
    EXPECT_FALSE(controller->isModelLoaded.get());
    EXPECT_FALSE(MLXService::loadedModelID());
    EXPECT_EQ(controller->status(), P::Status::downloaded);
}

// Settings observers run on the writer's thread; the controller's state and the load controller are the main
// thread's.
TEST_F(MLXProviderControllerTest, ASelectionWrittenOnAnotherThreadIsHandledOnTheMainThread) {
    writeSnapshot(kDefaultModel);
    writeSnapshot(kGemma);
    std::mutex mutex;
    std::vector<std::thread::id> readers;
    auto s = services();
    // The capture copies the live function before the assignment replaces it, so the wrapper calls
    // the original and not itself. The lock is there because a refresh on the wrong thread would
    // touch the vector from that thread.
    s.loadedModelID = [&mutex, &readers, live = s.loadedModelID] {
        const std::lock_guard lock(mutex);
        readers.push_back(std::this_thread::get_id());
        return live();
    };
    show(std::move(s));
    const int64_t checks = loader->cacheCheckGeneration.get();
    {
        const std::lock_guard lock(mutex);
        readers.clear();
    }
    std::thread writer([this] { settings->setString(SettingsKeys::mlxModel, kGemma); });
    // After the join the write and its observers have finished, yet the executor has not been
    // pumped. Any read recorded by now must have come from the writer's thread.
    writer.join();
    {
        const std::lock_guard lock(mutex);
        EXPECT_TRUE(readers.empty()) << "refreshed on the writer's thread";
    }
    EXPECT_EQ(loader->cacheCheckGeneration.get(), checks);
    // Runs the handling that the write queued; exactly one refresh, on this thread, must result.
    executor.runUntilIdle();
    const std::lock_guard lock(mutex);
    ASSERT_EQ(readers.size(), 1u);
    EXPECT_EQ(readers[0], std::this_thread::get_id());
    EXPECT_EQ(loader->cacheCheckGeneration.get(), checks + 1);
}

TEST_F(MLXProviderControllerTest, AFailedLoadShowsItsMessageAndAReloadIsSkipped) {
    writeSnapshot(kDefaultModel);
    runtime->loadFailure = [] { throw std::runtime_error("weights are damaged"); };
    show();
    const int64_t scans = controller->refreshGeneration;
    controller->load();
    ASSERT_TRUE(waitFor([&] { return !loader->isWorking.get(); }));
    ASSERT_TRUE(loader->errorMessage.get());
    EXPECT_NE(loader->errorMessage.get()->find("weights are damaged"), std::string::npos)
        << *loader->errorMessage.get();
    EXPECT_FALSE(controller->isModelLoaded.get());
    // A failed load leaves the files as they were, so it starts no new scan of the downloaded
    // list.
    EXPECT_EQ(controller->refreshGeneration, scans);
    // Coming back to the section clears the old error.
    controller->handleDisappear();
    controller->appeared();
    EXPECT_FALSE(loader->errorMessage.get());
}

TEST_F(MLXProviderControllerTest, LeavingTheSectionCancelsALoadOnlyForAWebProvider) {
    struct Case {
        std::optional<std::string> provider;
        bool cancels;
    };
    // Provider names match exactly: lower-case "openai" does not count as a web provider, and
    // neither does an absent setting, so both leave the load running.
    const Case cases[] = {{"OpenAI", true},     {"OpenRouter", true},  {"Custom Endpoint", true},
                          {"On-Device", false}, {std::nullopt, false}, {"openai", false}};
    // The closed gate holds each load midway, so handleDisappear meets one that is still running.
    runtime->gated = true;
    for (const auto& c : cases) {
        settings->removeValue(SettingsKeys::aiProvider);
        show();
        controller->load();
        ASSERT_TRUE(loadingStarted());
        if (c.provider) settings->setString(SettingsKeys::aiProvider, *c.provider);
        controller->handleDisappear();
        // The task must be gone as soon as handleDisappear returns, while isWorking may clear
        // later and is waited for below.
        EXPECT_EQ(loader->loadTask().has_value(), !c.cancels) << c.provider.value_or("-");
        if (!c.cancels) {
            runtime->openGate();
            ASSERT_TRUE(waitFor([&] { return !loader->isWorking.get(); }));
            EXPECT_FALSE(loader->errorMessage.get());
            // Resets for the next case: nothing loaded and the gate shut again, or the next load
            // would run straight through. The flag is shared with the loading thread, hence the
            // runtime's mutex.
            MLXService::unload();
            std::lock_guard guard(runtime->mutex_);
            runtime->gateOpen_ = false;
        } else {
            ASSERT_TRUE(waitFor([&] { return !loader->isWorking.get(); }));
            EXPECT_FALSE(loader->errorMessage.get()) << "a cancelled load shows no message";
        }
    }
}

TEST_F(MLXProviderControllerTest, TheDownloadedListIsNamedAndSortedBySizeLargestFirst) {
    settings->setString(SettingsKeys::mlxModel, kGemma);
    // Two models get 300 bytes each on purpose, to exercise the tie between equal sizes.
    for (const auto& [id, bytes] : std::vector<std::pair<std::string, size_t>>{
             {kDefaultModel, 300}, {kGemma, 500}, {"old-org/retired-model", 300}, {"lonely", 50}}) {
        writeSnapshot(id);
        writeBlob(id, bytes);
    }
    writeText(hubCache / "models--half--done" / "blobs" / "b", "x");  // no snapshot: not listed
    show();
    ASSERT_TRUE(waitFor([&] { return controller->downloaded->size() == 4; }));
    const auto& list = controller->downloaded.get();
    EXPECT_EQ(list[0].id, kGemma);
    EXPECT_EQ(list[0].name, "Gemma 4 E4B");
    // Equal sizes keep the order of the cache listing.
    const auto order = MLXService::downloadedModelIDs();
    // The listing order of the cache folder is not fixed, so the expected winner of the tie is
    // worked out from the listing instead of being written down.
    const auto first = std::find(order.begin(), order.end(), kDefaultModel) <
                               std::find(order.begin(), order.end(), "old-org/retired-model")
                           ? kDefaultModel
                           : std::string("old-org/retired-model");
    EXPECT_EQ(list[1].id, first);
    EXPECT_EQ(list[3].id, "lonely");
    // An id without a slash is shown whole, while an unlisted id with an owner shows only the part
    // after the slash, as "retired-model" does below.
    EXPECT_EQ(list[3].name, "lonely");
    // Compared with the rows' own sizes rather than 1150, the sum of the blobs, so files added by
    // writeSnapshot do not matter.
    EXPECT_EQ(controller->totalBytes(), list[0].sizeBytes + list[1].sizeBytes + list[2].sizeBytes + list[3].sizeBytes);

    struct Row {
        std::string id, subtitle, help;
        bool deletable;
    };
    for (const Row& row : {Row{kGemma, "Currently selected", "Switch to another model before deleting this one", false},
                           Row{kDefaultModel, "", "Delete these weights from this computer", true},
                           Row{"old-org/retired-model", "No longer offered \u2014 safe to delete",
                               "Delete these weights from this computer", true}}) {
        const auto it = std::find_if(list.begin(), list.end(), [&](const auto& m) { return m.id == row.id; });
        ASSERT_NE(it, list.end());
        EXPECT_EQ(controller->subtitle(*it), row.subtitle) << row.id;
        EXPECT_EQ(controller->deleteHelp(*it), row.help) << row.id;
        EXPECT_EQ(controller->canDelete(*it), row.deletable) << row.id;
    }
    EXPECT_EQ(
        std::find_if(list.begin(), list.end(), [](const auto& m) { return m.id == "old-org/retired-model"; })->name,
        "retired-model");
}

TEST_F(MLXProviderControllerTest, OnlyTheNewestScanIsShown) {
    std::atomic<int> calls{0};
    std::atomic<bool> releaseFirst{false};
    auto s = services();
    s.downloadedModelIDs = [&] {
        // The first scan blocks until released while the second returns at once, so the results
        // arrive in reverse order. The counter is atomic because scans run on pool threads.
        if (++calls == 1) {
            while (!releaseFirst) std::this_thread::sleep_for(1ms);
            return std::vector<std::string>{"first/scan"};
        }
        return std::vector<std::string>{"second/scan"};
    };
    s.onDiskSize = [](const std::string&) { return int64_t{1}; };
    // The section is never opened, so the two explicit reloads below account for both expected
    // calls.
    controller = P::make(s);
    controller->reloadDownloaded();
    controller->reloadDownloaded();
    ASSERT_TRUE(waitFor([&] { return !controller->downloaded->empty(); }));
    releaseFirst = true;
    waitFor([&] { return scansSettled() && calls == 2; });
    // Gives the late first result time to reach the main thread. Without this the check could pass
    // merely because the stale list had not arrived yet.
    executor.runUntil([] { return false; }, 200ms);
    ASSERT_EQ(controller->downloaded->size(), 1u);
    EXPECT_EQ(controller->downloaded->front().id, "second/scan");
}

TEST_F(MLXProviderControllerTest, DeleteSuccessAndErrors) {
    writeSnapshot(kGemma);
    writeBlob(kGemma, 100);
    writeSnapshot(kQwen35);
    show();
    ASSERT_TRUE(waitFor([&] { return controller->downloaded->size() == 2; }));
    // Taken by value, since the list is replaced by later scans while this row is still used.
    const auto gemma = controller->downloaded->front();
    ASSERT_EQ(gemma.id, kGemma);

    // A load of that model in flight: refused, nothing reloaded, the files stay.
    runtime->gated = true;
    controller->select(kGemma);
    controller->load();
    ASSERT_TRUE(loadingStarted());
    const int64_t scans = controller->refreshGeneration;
    // Only records the row awaiting confirmation; remove does the deleting.
    controller->requestDelete(gemma);
    ASSERT_TRUE(controller->pendingDelete.get());
    controller->remove(*controller->pendingDelete.get());
    EXPECT_EQ(controller->deleteError.get(),
              "Couldn't delete Gemma 4 E4B: Model download failed: This model is still downloading. Wait for it to "
              "finish before deleting it.");
    EXPECT_EQ(controller->refreshGeneration, scans);
    EXPECT_EQ(controller->cacheEpoch.get(), 0);
    EXPECT_TRUE(fs::exists(hubCache / MLXService::hubFolderName(kGemma)));
    runtime->openGate();
    ASSERT_TRUE(waitFor([&] { return !loader->isWorking.get(); }));

    // A file-system failure carries its own description.
    auto failing = services();
    const fs::filesystem_error refused("cannot remove", std::make_error_code(std::errc::permission_denied));
    failing.deleteModel = [&](const std::string&) { throw refused; };
    // A second controller keeps this failure apart. The first one still holds its own error, which
    // the successful delete below has to clear.
    auto other = P::make(failing);
    other->remove(gemma);
    EXPECT_EQ(other->deleteError.get(), "Couldn't delete Gemma 4 E4B: " + std::string(refused.what()));

    // Success: the folder goes (the loaded model is unloaded first), the row and the list refresh,
    // and the error of the earlier attempt is gone.
    controller->select(kDefaultModel);
    controller->remove(gemma);
    EXPECT_FALSE(controller->deleteError.get());
    // The epoch was still 0 after the refused attempt, so it counts successful deletes only.
    EXPECT_EQ(controller->cacheEpoch.get(), 1);
    EXPECT_FALSE(fs::exists(hubCache / MLXService::hubFolderName(kGemma)));
    EXPECT_FALSE(MLXService::loadedModelID());
    // The folder and the epoch change before remove returns, but the list comes from a background
    // scan and has to be waited for.
    ASSERT_TRUE(waitFor([&] { return controller->downloaded->size() == 1; }));
    EXPECT_EQ(controller->downloaded->front().id, kQwen35);
}

}  // namespace
}  // namespace quorvel::testing
