#pragma once

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace quorvel::lm {

enum class StopReason { stop, length, cancelled };

struct GenerateCompletionInfo {
    int promptTokenCount = 0;
    int generationTokenCount = 0;
    double promptTime = 0;    // seconds
    double generateTime = 0;  // seconds
    StopReason stopReason = StopReason::stop;
};

struct TextChunk {
    std::string text;  // whole UTF-8 sequences only
};

struct ToolCall {
    std::string name;
    nlohmann::json arguments;
};

using Generation = std::variant<TextChunk, GenerateCompletionInfo, ToolCall>;

// A running generation. next() blocks until the next event and gives none after the last one
// (the completion record comes last). cancel() may be called from any thread; the generation
// then ends soon with stop reason `cancelled` (never `length`). wait() blocks until the producer
// has ended and no longer touches the model or the key-value cache.
class GenerationTask {
public:
    virtual ~GenerationTask() = default;
    virtual std::optional<Generation> next() = 0;
    virtual void cancel() = 0;
    virtual void wait() = 0;
};

}  // namespace quorvel::lm
