#include "ai/MLXModelLoadController.h"

#include "ai/MLXService.h"

namespace quorvel {

MLXModelLoadController& MLXModelLoadController::shared() {
    static const auto instance = std::make_shared<MLXModelLoadController>();
    return *instance;
}

void MLXModelLoadController::refresh(const std::string& modelID) {
    const int64_t generation = cacheCheckGeneration.get() + 1;
    cacheCheckGeneration = generation;
    spawnOn(mainExecutor(), [self = shared_from_this(), generation, modelID]() -> Task<void> {
        auto check = [modelID] { return MLXService::isModelCached(modelID); };
        const bool cached = co_await onBackground(std::move(check));
        if (self->cacheCheckGeneration.get() == generation) self->isModelCached = cached;
    });
}

void MLXModelLoadController::cancelLoad() {
    if (loadTask_) loadTask_->cancel();
    loadTask_.reset();
}

void MLXModelLoadController::clearError() { errorMessage = std::nullopt; }

void MLXModelLoadController::load(const std::string& modelID, std::function<void(bool)> completion) {
    if (loadTask_) loadTask_->cancel();
    const int64_t generation = loadGeneration.get() + 1;
    loadGeneration = generation;

    loadTask_ = spawnOn(mainExecutor(), [self = shared_from_this(), generation, modelID, completion]() -> Task<void> {
        self->isWorking = true;
        self->downloadProgress = 0.0;
        self->errorMessage = std::nullopt;

        std::weak_ptr<MLXModelLoadController> weak = self;
        auto progress = [weak, generation](double fraction) {
            auto controller = weak.lock();
            if (controller && controller->loadGeneration.get() == generation) controller->downloadProgress = fraction;
        };

        bool succeeded = false;
        bool cancelled = false;
        std::string failure;
        try {
            const std::optional<std::string> requested = modelID;
            const std::function<void(double)> report = progress;
            co_await MLXService::load(requested, report);
            succeeded = true;
        } catch (const CancellationError&) {
            cancelled = true;
        } catch (const std::exception& e) {
            failure = e.what();
        }

        if (succeeded) co_await MLXService::warmUp();
        // A failure is shown even when this load has been superseded.
        if (!succeeded && !cancelled) self->errorMessage = failure;
        if (self->loadGeneration.get() != generation) co_return;
        self->isWorking = false;
        self->refresh(modelID);
        if (completion) completion(succeeded);
    });
}

}  // namespace quorvel
