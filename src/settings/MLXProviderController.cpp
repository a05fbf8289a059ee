#include "settings/MLXProviderController.h"

#include <algorithm>
#include <exception>

#include "ai/AIProvider.h"
#include "ai/MLXService.h"
#include "ai/SettingsManager.h"
#include "core/SettingsStore.h"

namespace quorvel {

namespace {

const SettingsManager::MLXModelInfo* catalogueEntry(const std::string& id) {
    for (const auto& info : SettingsManager::mlxModels()) {
        if (info.id == id) return &info;
    }
    return nullptr;
}

}  // namespace

MLXProviderServices MLXProviderServices::live() {
    MLXProviderServices s;
    s.downloadedModelIDs = [] { return MLXService::downloadedModelIDs(); };
    s.onDiskSize = [](const std::string& id) { return MLXService::onDiskSize(id); };
    s.deleteModel = [](const std::string& id) { MLXService::deleteModel(id); };
    s.loadedModelID = [] { return MLXService::loadedModelID(); };
    s.unload = [] { MLXService::unload(); };
    s.loader = MLXModelLoadController::shared().shared_from_this();
    return s;
}

std::shared_ptr<MLXProviderController> MLXProviderController::make(MLXProviderServices services) {
    return std::shared_ptr<MLXProviderController>(new MLXProviderController(std::move(services)));
}

MLXProviderController::MLXProviderController(MLXProviderServices services) : services_(std::move(services)) {}

MLXProviderController::~MLXProviderController() = default;

std::string MLXProviderController::selection() const {
    return SettingsStore::shared()->stringValue(SettingsKeys::mlxModel).value_or(SettingsManager::defaultMLXModel);
}

void MLXProviderController::select(const std::string& id) {
    SettingsStore::shared()->setString(SettingsKeys::mlxModel, id);
}

void MLXProviderController::appeared() {
    std::weak_ptr<MLXProviderController> weak = weak_from_this();
    selectionSubscription_ = SettingsStore::shared()->observe(SettingsKeys::mlxModel, guard_.whileAlive([weak] {
        if (auto self = weak.lock()) self->refreshState();
    }));
    refreshState();
    reloadDownloaded();
}

void MLXProviderController::handleDisappear() {
    selectionSubscription_.reset();
    const auto chosen =
        AIProvider::fromRawValue(SettingsStore::shared()->stringValue(SettingsKeys::aiProvider).value_or(""));
    if (chosen && *chosen != AIProvider::mlx) loader().cancelLoad();
}

void MLXProviderController::refreshState() {
    const std::string chosen = selection();
    if (!catalogueEntry(chosen)) {
        // The write comes back through the "mlxModel" observer, which runs the next refresh.
        select(SettingsManager::defaultMLXModel);
        return;
    }
    isModelLoaded = services_.loadedModelID() == chosen;
    loader().clearError();
    loader().refresh(chosen);
}

void MLXProviderController::load() {
    std::weak_ptr<MLXProviderController> weak = weak_from_this();
    loader().load(selection(), [weak](bool succeeded) {
        auto self = weak.lock();
        if (!self) return;
        if (!succeeded) {
            self->isModelLoaded = false;
            return;
        }
        self->isModelLoaded = self->services_.loadedModelID() == self->selection();
        self->reloadDownloaded();
    });
}

void MLXProviderController::unload() {
    services_.unload();
    isModelLoaded = false;
}

void MLXProviderController::reloadDownloaded() {
    const int64_t generation = ++refreshGeneration;
    spawnOn(mainExecutor(),
            [weak = weak_from_this(), generation, ids = services_.downloadedModelIDs,
             size = services_.onDiskSize]() -> Task<void> {
                auto scan = [ids, size] {
                    std::vector<DownloadedModel> list;
                    for (const auto& id : ids()) {
                        DownloadedModel model;
                        model.id = id;
                        if (const auto* info = catalogueEntry(id)) {
                            model.name = info->displayName;
                            model.isKnown = true;
                        } else {
                            const auto slash = id.rfind('/');
                            model.name = slash == std::string::npos ? id : id.substr(slash + 1);
                        }
                        model.sizeBytes = size(id);
                        list.push_back(std::move(model));
                    }
                    std::stable_sort(list.begin(), list.end(),
                                     [](const auto& a, const auto& b) { return a.sizeBytes > b.sizeBytes; });
                    return list;
                };
                auto scanning = onBackground(std::move(scan));
                auto list = co_await scanning;
                auto self = weak.lock();
                if (!self || self->refreshGeneration != generation) co_return;
                self->downloaded = std::move(list);
            });
}

void MLXProviderController::remove(const DownloadedModel& model) {
    deleteError = std::nullopt;
    try {
        services_.deleteModel(model.id);
    } catch (const std::exception& e) {
        deleteError = "Couldn't delete " + model.name + ": " + e.what();
        return;
    }
    cacheEpoch = cacheEpoch.get() + 1;
    refreshState();
    reloadDownloaded();
}

MLXProviderController::Status MLXProviderController::status() const {
    return status(loader().isWorking.get(), loader().isModelCached.get(), isModelLoaded.get());
}

MLXProviderController::Status MLXProviderController::status(bool working, bool cached, bool loaded) {
    if (working) return cached ? Status::loading : Status::downloading;
    if (loaded) return Status::loaded;
    return cached ? Status::downloaded : Status::notDownloaded;
}

int MLXProviderController::percent(double progress) { return static_cast<int>(progress * 100); }

std::string MLXProviderController::pickerTitle(const std::string& id) {
    const auto* info = catalogueEntry(id);
    if (!info) return id;
    return info->displayName + (info->isRecommended ? " \u2605" : "") + " (" + info->size + ")";
}

int64_t MLXProviderController::totalBytes() const {
    int64_t total = 0;
    for (const auto& model : downloaded.get()) total += model.sizeBytes;
    return total;
}

std::string MLXProviderController::subtitle(const DownloadedModel& model) const {
    if (!model.isKnown) return "No longer offered \u2014 safe to delete";
    return model.id == selection() ? "Currently selected" : "";
}

bool MLXProviderController::canDelete(const DownloadedModel& model) const {
    return model.id != selection() && !loader().isWorking.get();
}

std::string MLXProviderController::deleteHelp(const DownloadedModel& model) const {
    return model.id == selection() ? "Switch to another model before deleting this one"
                                   : "Delete these weights from this computer";
}

}  // namespace quorvel
