#include "ai/MLXService.h"

#include "ai/MLXServiceState.h"
#include "core/Installed.h"

namespace quorvel {

namespace mlxservice {

State& state() {
    static State instance;
    return instance;
}

const Logger& log() {
    static const Logger logger("MLX");
    return logger;
}

std::shared_ptr<lm::Runtime> runtime() { return installed<lm::Runtime>().get(); }

CancellationLink::CancellationLink() {
    if (!detail::tlsContext) return;
    context_ = detail::tlsContext->shared_from_this();
    id_ = context_->addOnCancel([source = source_]() mutable { source.request_stop(); });
}

CancellationLink::~CancellationLink() {
    if (context_) context_->removeOnCancel(id_);
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (const lm::CancelledError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace mlxservice

using mlxservice::state;

std::mutex& MLXService::lock() {
    static std::mutex mutex;
    return mutex;
}

MLXPromptPrefixCache& MLXService::promptPrefixCache() {
    static MLXPromptPrefixCache cache(512);
    return cache;
}

void MLXService::setRuntime(std::shared_ptr<lm::Runtime> runtime) { installed<lm::Runtime>().set(std::move(runtime)); }

void MLXService::setMemoryPressureSourceFactory(MemoryPressureSourceFactory factory) {
    installed<MemoryPressureSourceFactory>().set(
        factory ? std::make_shared<MemoryPressureSourceFactory>(std::move(factory)) : nullptr);
}

std::optional<std::string> MLXService::loadedModelID() {
    std::lock_guard guard(lock());
    return state().loadedModelID;
}

bool MLXService::hasLoadedContainer() {
    std::lock_guard guard(lock());
    return state().loadedContainer != nullptr;
}

int MLXService::useCount() {
    std::lock_guard guard(lock());
    return state().useCount;
}

const SettingsManager::MLXModelInfo* MLXService::catalogueEntry(const std::string& id) {
    for (const auto& info : SettingsManager::mlxModels()) {
        if (info.id == id) return &info;
    }
    return nullptr;
}

void MLXService::resetForTesting() {
    mlxservice::State old;
    {
        std::lock_guard guard(lock());
        std::swap(old, state());
    }
    if (old.idleUnloadTask) old.idleUnloadTask->cancel();
    installed<lm::Runtime>().set(nullptr);
    installed<MemoryPressureSourceFactory>().set(nullptr);
    promptPrefixCache().clear();
}

}  // namespace quorvel
