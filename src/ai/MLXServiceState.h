// The statics of MLXService, shared by its source files. Every field is guarded by MLXService::lock().
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "ai/MLXService.h"
#include "core/Logger.h"

namespace quorvel::mlxservice {

struct LoadResult {
    std::string modelID;
    std::exception_ptr failure;  // null: success
};

struct State {
    MLXService::Container loadedContainer;
    std::optional<std::string> loadedModelID;
    std::optional<std::string> loadingModelID;
    std::optional<LoadResult> lastLoadResult;
    int useCount = 0;
    std::optional<Task<void>> idleUnloadTask;
    std::unique_ptr<MemoryPressureSource> memoryPressureSource;
    // The wiring (the runtime, the memory-pressure source's factory) is installed<T>(), not state.
};

State& state();
const Logger& log();

// A stop_source that is requested when the task running on this thread is cancelled, for as long
// as the link lives; hands task cancellation to blocking work on another thread.
class CancellationLink {
public:
    CancellationLink();
    ~CancellationLink();
    CancellationLink(const CancellationLink&) = delete;
    CancellationLink& operator=(const CancellationLink&) = delete;

    std::stop_token token() const { return source_.get_token(); }

private:
    std::stop_source source_;
    std::shared_ptr<detail::TaskContext> context_;
    std::uint64_t id_ = 0;
};

// The error's description, as shown after "Model download failed: " and the like.
std::string describe(const std::exception_ptr& error);
bool isCancellation(const std::exception_ptr& error);

// The installed runtime, or null.
std::shared_ptr<lm::Runtime> runtime();

}  // namespace quorvel::mlxservice
