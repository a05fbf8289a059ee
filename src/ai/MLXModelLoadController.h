#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/Observable.h"
#include "core/async/Task.h"

namespace quorvel {

// The state behind the on-device model section of the Settings window. Main thread only.
// Generation counters keep superseded loads and cache checks from writing their results.
class MLXModelLoadController : public std::enable_shared_from_this<MLXModelLoadController> {
public:
    static MLXModelLoadController& shared();

    MLXModelLoadController() = default;

    void refresh(const std::string& modelID);
    void clearError();
    void load(const std::string& modelID, std::function<void(bool)> completion);

    Observable<bool> isWorking{false};
    Observable<bool> isModelCached{false};
    Observable<double> downloadProgress{0.0};
    Observable<std::optional<std::string>> errorMessage;
    Observable<int64_t> loadGeneration{0};
    Observable<int64_t> cacheCheckGeneration{0};

    // The current load; the Settings window cancels it when the section goes away.
    const std::optional<Task<void>>& loadTask() const { return loadTask_; }
    // Cancels the current load, if any, and forgets it.
    void cancelLoad();

private:
    std::optional<Task<void>> loadTask_;
};

}  // namespace quorvel
