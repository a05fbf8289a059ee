#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/MLXModelLoadController.h"
#include "core/Observable.h"
#include "core/OwnerThread.h"
#include "core/async/Task.h"

namespace quorvel {

// What the on-device model section needs of the model service. live() wires MLXService.
struct MLXProviderServices {
    std::function<std::vector<std::string>()> downloadedModelIDs;
    std::function<int64_t(const std::string& id)> onDiskSize;
    std::function<void(const std::string& id)> deleteModel;  // throws
    std::function<std::optional<std::string>()> loadedModelID;
    std::function<void()> unload;
    std::shared_ptr<MLXModelLoadController> loader;  // the shared one

    static MLXProviderServices live();
};

// The state and rules of the on-device model section and its model row: the chosen model, the
// status of the row, load and unload through the shared load controller, and the list of
// downloaded models with delete. Main thread only.
class MLXProviderController : public std::enable_shared_from_this<MLXProviderController> {
public:
    struct DownloadedModel {
        std::string id;
        std::string name;
        int64_t sizeBytes = 0;
        bool isKnown = false;
        friend bool operator==(const DownloadedModel&, const DownloadedModel&) = default;
    };

    enum class Status { loading, downloading, loaded, downloaded, notDownloaded };

    static std::shared_ptr<MLXProviderController> make(MLXProviderServices services = MLXProviderServices::live());
    ~MLXProviderController();

    // The row came on screen: follow "mlxModel" and refresh; the list is reloaded too.
    void appeared();
    // The row left the screen: a running load is cancelled only when a web provider is chosen.
    void handleDisappear();

    // "mlxModel" as stored (the default when absent).
    std::string selection() const;
    void select(const std::string& id);

    void load();
    void unload();
    void refreshState();
    void reloadDownloaded();

    void requestDelete(const DownloadedModel& model) { pendingDelete = model; }
    void cancelDelete() { pendingDelete = std::nullopt; }
    void remove(const DownloadedModel& model);

    MLXModelLoadController& loader() const { return *services_.loader; }
    Status status() const;
    static Status status(bool working, bool cached, bool loaded);
    // The integer part of progress × 100.
    static int percent(double progress);
    static std::string pickerTitle(const std::string& id);

    int64_t totalBytes() const;
    // "Currently selected", nothing, or "No longer offered — safe to delete".
    std::string subtitle(const DownloadedModel& model) const;
    bool canDelete(const DownloadedModel& model) const;
    std::string deleteHelp(const DownloadedModel& model) const;

    Observable<std::vector<DownloadedModel>> downloaded;
    Observable<std::optional<DownloadedModel>> pendingDelete;
    Observable<std::optional<std::string>> deleteError;
    Observable<bool> isModelLoaded{false};
    Observable<int64_t> cacheEpoch{0};
    int64_t refreshGeneration = 0;

private:
    explicit MLXProviderController(MLXProviderServices services);

    MLXProviderServices services_;
    Subscription selectionSubscription_;
    // Settings observers may run on any thread; the controller's state is the main thread's.
    OwnerThreadGuard guard_;
};

}  // namespace quorvel
