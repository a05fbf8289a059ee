#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/HubClient.h"
#include "ai/MLXPromptPrefixCache.h"
#include "ai/MemoryPressureSource.h"
#include "ai/SettingsManager.h"
#include "core/async/Task.h"
#include "lm/Runtime.h"

namespace quorvel {

// The on-device model service: at most one language model in memory, generations on it, and the
// model files in the local hub cache. All state lives in statics guarded by lock(); no critical
// section contains a wait, and lock() and the prompt-prefix store's lock are never held together.
class MLXService {
public:
    MLXService() = delete;

    using Container = std::shared_ptr<lm::ModelContainer>;

    enum class LoadAction { alreadyLoaded, joinInFlight, waitForOther, start };

    struct GenerationResult {
        std::string text;
        std::optional<lm::GenerateCompletionInfo> info;
        int reused = 0;
        bool stoppedByLoop = false;
    };

    // Download source for the runtime: snapshots from the model hub.
    struct HubBridge : lm::DownloadSource {
        HubClient upstream;
        explicit HubBridge(HubClient client) : upstream(std::move(client)) {}
        std::filesystem::path download(const std::string& id, const std::optional<std::string>& revision,
                                       const std::vector<std::string>& patterns, bool useLatest,
                                       const std::function<void(double)>& progress, std::stop_token stop) override;
    };

    // Tokenizer loader for the runtime: the runtime's tokenizer library in strict mode.
    struct TransformersLoader : lm::TokenizerLoader {
        struct TokenizerBridge : lm::Tokenizer {
            std::unique_ptr<lm::Tokenizer> upstream;
            explicit TokenizerBridge(std::unique_ptr<lm::Tokenizer> tokenizer) : upstream(std::move(tokenizer)) {}
            lm::TokenIDs encode(std::string_view text, bool addSpecialTokens) const override;
            std::string decode(const lm::TokenIDs& tokens, bool skipSpecialTokens) const override;
            std::optional<int32_t> convertTokenToId(std::string_view token) const override;
            std::optional<std::string> convertIdToToken(int32_t id) const override;
            std::optional<std::string> bosToken() const override;
            std::optional<std::string> eosToken() const override;
            std::optional<std::string> unknownToken() const override;
            lm::TokenIDs applyChatTemplate(const std::vector<lm::ChatMessage>& messages,
                                           const std::vector<nlohmann::json>& tools,
                                           const nlohmann::json& additionalContext) const override;
        };

        lm::Runtime& library;
        explicit TransformersLoader(lm::Runtime& runtime) : library(runtime) {}
        std::unique_ptr<lm::Tokenizer> load(const std::filesystem::path& modelFolder) override;
    };

    // Wiring, done once at start-up (tests install fakes).
    static void setRuntime(std::shared_ptr<lm::Runtime> runtime);
    static void setMemoryPressureSourceFactory(MemoryPressureSourceFactory factory);

    // --- Loading
    static Task<void> load(std::optional<std::string> modelID, std::function<void(double)> progress);
    static LoadAction loadAction(const std::string& id);           // lock held
    static std::exception_ptr loadOutcome(const std::string& id);  // lock held; the failure recorded for id
    static lm::ModelConfiguration configuration(const std::string& id);
    static int64_t downloadSizeEstimate(const std::string& id);

    // --- Generation
    static Task<std::string> complete(std::string system, std::string user,
                                      std::optional<std::string> modelID = std::nullopt);
    static Task<std::pair<Container, std::string>> ensureLoaded(std::string modelID);
    static Task<std::string> generate(Container container, std::string modelID, std::string system, std::string user,
                                      std::optional<int> maxTokens);
    static Task<void> warmUp();
    static Task<void> prepareSelectedModel();
    static lm::GenerateParameters parameters(std::string_view user, std::optional<int> maxTokens);

    // --- Output cleaning and repetition stops (byte positions into the text)
    static std::optional<size_t> repeatedLinesCut(std::string_view text);
    static std::optional<size_t> repeatedWordsCut(std::string_view text);
    static std::string cleanOutput(std::string_view raw);

    // --- Files and lifetime
    static std::string hubFolderName(std::string_view id) { return HubClient::folderName(id); }
    static bool isModelCached(const std::string& id);
    static bool hasCompleteSnapshot(const std::filesystem::path& folder);
    static void reclaimOrphanedDownloads();
    static void unload();
    static void beginUse();  // lock held
    static void endUse();    // lock held
    static Task<void> unloadWhenIdle();
    static void installMemoryPressureHandler();  // lock held
    static void handleMemoryPressure();
    static std::vector<std::string> downloadedModelIDs();
    static int64_t onDiskSize(const std::string& id);
    static void deleteModel(const std::string& id);

    // --- State
    static std::mutex& lock();
    static MLXPromptPrefixCache& promptPrefixCache();
    // Each reads under the lock (the Settings window).
    static std::optional<std::string> loadedModelID();
    static bool hasLoadedContainer();
    static int useCount();

    static const SettingsManager::MLXModelInfo* catalogueEntry(const std::string& id);

    // Drops every static back to its start value (tests).
    static void resetForTesting();
};

}  // namespace quorvel
