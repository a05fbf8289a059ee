// Loading a model: one load at a time; other callers join it or wait for it by polling.
#include <chrono>

#include "ai/MLXDownloadProgressMonitor.h"
#include "ai/MLXService.h"
#include "ai/MLXServiceError.h"
#include "ai/MLXServiceState.h"

namespace quorvel {

using mlxservice::log;
using mlxservice::state;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(200);
constexpr auto kCachedJoinLimit = std::chrono::seconds(120);
constexpr auto kLongLimit = std::chrono::seconds(1800);
constexpr int64_t kUnknownModelDownloadBytes = 2'000'000'000;

void stopMonitor(std::unique_ptr<MLXDownloadProgressMonitor>& monitor) {
    if (!monitor) return;
    if (monitor->task) monitor->task->cancel();
    monitor->task.reset();
}

// Waits while another caller loads `id`, then shares its outcome.
Task<void> joinLoadInFlight(std::string id) {
    log().debug("Waiting for in-flight load of %s", id);
    const auto limit = MLXService::isModelCached(id) ? Duration(kCachedJoinLimit) : Duration(kLongLimit);
    Duration waited{};
    while (true) {
        {
            std::lock_guard guard(MLXService::lock());
            if (state().loadingModelID != id) break;
        }
        checkCancellation();
        co_await sleepFor(kPollInterval);
        checkCancellation();
        waited += kPollInterval;
        if (waited >= limit) throw MLXServiceError::loadTimeout();
    }
    std::exception_ptr failure;
    {
        std::lock_guard guard(MLXService::lock());
        failure = MLXService::loadOutcome(id);
    }
    if (failure) std::rethrow_exception(failure);
}

// Waits until no load is in flight.
Task<void> waitForOtherLoad() {
    Duration waited{};
    while (true) {
        {
            std::lock_guard guard(MLXService::lock());
            if (!state().loadingModelID) co_return;
        }
        checkCancellation();
        co_await sleepFor(kPollInterval);
        checkCancellation();
        waited += kPollInterval;
        if (waited >= kLongLimit) throw MLXServiceError::loadTimeout();
    }
}

// The claim on the load of one model, released however its owner leaves load(): later callers poll
// for it, so a claim left behind would keep them waiting until their time limit.
class LoadClaim {
public:
    explicit LoadClaim(std::string id) : id_(std::move(id)) {}
    ~LoadClaim() {
        std::lock_guard guard(MLXService::lock());
        if (state().loadingModelID == id_) state().loadingModelID.reset();
    }
    LoadClaim(const LoadClaim&) = delete;
    LoadClaim& operator=(const LoadClaim&) = delete;

private:
    std::string id_;
};

// Reports download progress from the files growing in the cache while a model that is not cached loads.
std::unique_ptr<MLXDownloadProgressMonitor> startDownloadMonitor(const std::string& id,
                                                                 const std::function<void(double)>& progress) {
    MLXService::reclaimOrphanedDownloads();
    const auto cache = HubClient::cacheLocation();
    std::optional<std::filesystem::path> blobs;
    if (cache) blobs = *cache / MLXService::hubFolderName(id) / "blobs";
    auto monitor = std::make_unique<MLXDownloadProgressMonitor>(blobs, HubClient::temporaryDirectory(),
                                                                MLXService::downloadSizeEstimate(id), progress);
    monitor->start();
    return monitor;
}

}  // namespace

std::filesystem::path MLXService::HubBridge::download(const std::string& id, const std::optional<std::string>& revision,
                                                      const std::vector<std::string>& patterns, bool /*useLatest*/,
                                                      const std::function<void(double)>& progress,
                                                      std::stop_token stop) {
    const auto repo = HubClient::RepoID::parse(id);
    if (!repo) throw lm::RuntimeError::invalidRepositoryID(id);
    return upstream.snapshot(
        *repo, revision.value_or("main"), patterns, false, 8,
        [&](const HubClient::Progress& p) {
            if (progress) progress(p.fraction());
        },
        stop);
}

std::unique_ptr<lm::Tokenizer> MLXService::TransformersLoader::load(const std::filesystem::path& modelFolder) {
    return std::make_unique<TokenizerBridge>(library.loadTokenizer(modelFolder, true));
}

lm::TokenIDs MLXService::TransformersLoader::TokenizerBridge::encode(std::string_view text, bool addSpecial) const {
    return upstream->encode(text, addSpecial);
}
std::string MLXService::TransformersLoader::TokenizerBridge::decode(const lm::TokenIDs& tokens, bool skip) const {
    return upstream->decode(tokens, skip);
}
std::optional<int32_t> MLXService::TransformersLoader::TokenizerBridge::convertTokenToId(std::string_view t) const {
    return upstream->convertTokenToId(t);
}
std::optional<std::string> MLXService::TransformersLoader::TokenizerBridge::convertIdToToken(int32_t id) const {
    return upstream->convertIdToToken(id);
}
std::optional<std::string> MLXService::TransformersLoader::TokenizerBridge::bosToken() const {
    return upstream->bosToken();
}
std::optional<std::string> MLXService::TransformersLoader::TokenizerBridge::eosToken() const {
    return upstream->eosToken();
}
std::optional<std::string> MLXService::TransformersLoader::TokenizerBridge::unknownToken() const {
    return upstream->unknownToken();
}
lm::TokenIDs MLXService::TransformersLoader::TokenizerBridge::applyChatTemplate(
    const std::vector<lm::ChatMessage>& messages, const std::vector<nlohmann::json>& tools,
    const nlohmann::json& additionalContext) const {
    try {
        return upstream->applyChatTemplate(messages, tools, additionalContext);
    } catch (const lm::TokenizerLibraryError& e) {
        if (e.kind() == lm::TokenizerLibraryError::Kind::missingChatTemplate)
            throw lm::RuntimeError::missingChatTemplate();
        throw;
    }
}

lm::ModelConfiguration MLXService::configuration(const std::string& id) {
    lm::ModelConfiguration configuration;
    configuration.id = id;
    configuration.revision = "main";
    configuration.defaultPrompt = "";
    if (const auto* info = catalogueEntry(id)) {
        configuration.extraEOSTokens.insert(info->extraEOS.begin(), info->extraEOS.end());
    }
    return configuration;
}

int64_t MLXService::downloadSizeEstimate(const std::string& id) {
    const auto* info = catalogueEntry(id);
    return info ? info->approxDownloadBytes : kUnknownModelDownloadBytes;
}

MLXService::LoadAction MLXService::loadAction(const std::string& id) {
    auto& s = state();
    if (s.loadedContainer && s.loadedModelID == id) return LoadAction::alreadyLoaded;
    if (s.loadingModelID) return *s.loadingModelID == id ? LoadAction::joinInFlight : LoadAction::waitForOther;
    s.loadingModelID = id;  // claims the load in the same critical section
    return LoadAction::start;
}

std::exception_ptr MLXService::loadOutcome(const std::string& id) {
    const auto& result = state().lastLoadResult;
    if (result && result->modelID == id) return result->failure;
    return nullptr;
}

Task<void> MLXService::load(std::optional<std::string> modelID, std::function<void(double)> progress) {
    const std::string id = modelID ? *modelID : SettingsManager::mlxModel();

    while (true) {
        LoadAction action;
        {
            std::lock_guard guard(lock());
            action = loadAction(id);
        }
        if (action == LoadAction::alreadyLoaded) {
            log().debug("Model %s already loaded", id);
            co_return;
        }
        if (action == LoadAction::joinInFlight) {
            auto joining = joinLoadInFlight(id);
            co_await joining;
            co_return;
        }
        if (action == LoadAction::start) break;
        log().debug("A different model is loading \u2014 waiting before loading %s", id);
        auto waiting = waitForOtherLoad();
        co_await waiting;  // then decide again
    }

    // This caller owns the load now.
    const LoadClaim claim(id);
    Container dropped;
    {
        std::lock_guard guard(lock());
        dropped = std::move(state().loadedContainer);
        state().loadedContainer.reset();
        state().loadedModelID.reset();
    }
    dropped.reset();  // the old model is freed outside the lock
    promptPrefixCache().clear();

    log().info("Loading MLX model: %s", id);
    const auto config = configuration(id);
    const bool cached = isModelCached(id);
    log().info("Model %s: cached=%{bool}d, starting %s", id, cached, std::string(cached ? "load" : "download"));

    std::unique_ptr<MLXDownloadProgressMonitor> monitor;
    if (progress && !cached) monitor = startDownloadMonitor(id, progress);

    std::exception_ptr error;
    Container container;
    try {
        auto runtime = mlxservice::runtime();
        if (!runtime) throw std::runtime_error("No on-device language-model runtime is available");
        mlxservice::CancellationLink link;
        // Named, not a temporary of the co_await expression: GCC 12 mishandles those.
        auto work = [runtime, config, client = HubClient(), stop = link.token()] {
            MLXService::HubBridge source{client};
            MLXService::TransformersLoader loader{*runtime};
            return runtime->loadContainer(source, loader, config, false, {}, stop);
        };
        container = co_await onBackground(std::move(work));
        if (!container) throw std::runtime_error("The runtime returned no model");
    } catch (...) {
        error = std::current_exception();
    }

    if (!error) {
        {
            std::lock_guard guard(lock());
            state().loadedContainer = container;
            state().loadedModelID = id;
        }
        promptPrefixCache().clear();
        {
            std::lock_guard guard(lock());
            state().lastLoadResult = mlxservice::LoadResult{id, nullptr};
        }
        log().info("Model loaded: %s", id);
        stopMonitor(monitor);
        co_return;
    }

    stopMonitor(monitor);
    const std::string description = mlxservice::describe(error);
    const std::exception_ptr recorded = mlxservice::isCancellation(error)
                                            ? std::make_exception_ptr(CancellationError())
                                            : std::make_exception_ptr(MLXServiceError::downloadFailed(description));
    {
        std::lock_guard guard(lock());
        state().lastLoadResult = mlxservice::LoadResult{id, recorded};
    }
    log().error("Failed to load model %s: %s", id, description);
    std::rethrow_exception(recorded);
}

}  // namespace quorvel
