// The on-device language-model runtime as the model service sees it.
//
// Everything here is synchronous and may block for a long time (reading weights, generating tokens):
// callers run it on a worker thread. Cancellation reaches a blocking call through a std::stop_token
// (loads) or GenerationTask::cancel() (generations). Nothing in this header knows about the service,
// the executor or any platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::lm {

using TokenIDs = std::vector<int32_t>;

// ---------------------------------------------------------------------------------------------
// Errors

// Failures of the runtime itself; what() is the description shown to the user after
// "Model download failed: " or "On-device generation failed: ".
class RuntimeError : public std::runtime_error {
public:
    enum class Kind {
        invalidRepositoryID,   // detail: the identifier that is no "namespace/name"
        missingChatTemplate,   // the snapshot has no chat template
        unsupportedModel,      // unknown model_type, tensor names, quantisation
        invalidModelFiles,     // missing or malformed files in the snapshot
        other,
    };

    RuntimeError(Kind kind, std::string description)
        : std::runtime_error(std::move(description)), kind_(kind) {}

    static RuntimeError invalidRepositoryID(const std::string& id) {
        return RuntimeError(Kind::invalidRepositoryID, "Invalid repository identifier: " + id);
    }
    static RuntimeError missingChatTemplate() {
        return RuntimeError(Kind::missingChatTemplate, "This model has no chat template.");
    }

    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Errors of the tokenizer library (loadTokenizer and the tokenizers it makes). The model service's
// tokenizer adapter turns missingChatTemplate into RuntimeError::missingChatTemplate(); every
// other error passes unchanged.
class TokenizerLibraryError : public std::runtime_error {
public:
    enum class Kind { missingChatTemplate, unsupportedTokenizer, invalidFile, other };

    TokenizerLibraryError(Kind kind, std::string description)
        : std::runtime_error(std::move(description)), kind_(kind) {}

    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Thrown by a blocking call that saw its stop_token requested. The service maps it (and any
// CancellationError thrown by its own download source) to the executor's CancellationError.
class CancelledError : public std::runtime_error {
public:
    CancelledError() : std::runtime_error("Cancelled") {}
};

// ---------------------------------------------------------------------------------------------
// Configuration and parameters

struct ModelConfiguration {
    std::string id;                            // hub identifier "namespace/name"
    std::string revision = "main";
    std::optional<std::string> tokenizerSource;  // none: the model's own folder
    std::string defaultPrompt;
    std::set<std::string> extraEOSTokens;        // token texts, resolved through the tokenizer
    std::set<int32_t> eosTokenIds;               // extra ids; empty means the snapshot's own
};

struct GenerateParameters {
    std::optional<int> maxTokens;
    std::optional<int> maxKVSize;                // none: unlimited
    std::optional<int> kvBits;                   // none: no key-value quantisation
    int kvGroupSize = 64;
    int quantizedKVStart = 0;
    float temperature = 0.6f;
    float topP = 1.0f;
    int topK = 0;                                // 0: off
    float minP = 0.0f;
    std::optional<float> repetitionPenalty;
    int repetitionContextSize = 20;
    std::optional<float> presencePenalty;
    int presenceContextSize = 20;
    std::optional<float> frequencyPenalty;
    int frequencyContextSize = 20;
    std::optional<uint64_t> seed;                // none: nondeterministic
    int prefillStepSize = 512;
};

// ---------------------------------------------------------------------------------------------
// Chat input

struct ChatMessage {
    enum class Role { system, user, assistant, tool };
    Role role;
    std::string content;
};

inline const char* roleName(ChatMessage::Role role) {
    switch (role) {
    case ChatMessage::Role::system: return "system";
    case ChatMessage::Role::user: return "user";
    case ChatMessage::Role::assistant: return "assistant";
    case ChatMessage::Role::tool: return "tool";
    }
    return "user";
}

struct UserInput {
    std::vector<ChatMessage> chat;
    nlohmann::json additionalContext = nlohmann::json::object();  // e.g. {"enable_thinking": false}
    std::vector<nlohmann::json> tools;                             // none used by the service
};

struct LMInput {
    TokenIDs tokens;  // prompt token identifiers, chat template applied
};

// ---------------------------------------------------------------------------------------------
// Tokenizer

class Tokenizer {
public:
    virtual ~Tokenizer() = default;

    virtual TokenIDs encode(std::string_view text, bool addSpecialTokens = true) const = 0;
    virtual std::string decode(const TokenIDs& tokens, bool skipSpecialTokens = false) const = 0;
    virtual std::optional<int32_t> convertTokenToId(std::string_view token) const = 0;
    virtual std::optional<std::string> convertIdToToken(int32_t id) const = 0;

    virtual std::optional<std::string> bosToken() const = 0;
    virtual std::optional<std::string> eosToken() const = 0;
    virtual std::optional<std::string> unknownToken() const = 0;

    // Renders the chat template with the generation prompt and tokenises it.
    virtual TokenIDs applyChatTemplate(const std::vector<ChatMessage>& messages,
                                       const std::vector<nlohmann::json>& tools,
                                       const nlohmann::json& additionalContext) const = 0;
};

// ---------------------------------------------------------------------------------------------
// What the caller supplies to a load

// Fetches a snapshot and returns its local folder. May throw anything; a cancelled download
// throws (the caller's cancellation error or CancelledError).
class DownloadSource {
public:
    virtual ~DownloadSource() = default;
    virtual std::filesystem::path download(const std::string& id,
                                           const std::optional<std::string>& revision,
                                           const std::vector<std::string>& patterns,
                                           bool useLatest,
                                           const std::function<void(double)>& progress,
                                           std::stop_token stop) = 0;
};

class TokenizerLoader {
public:
    virtual ~TokenizerLoader() = default;
    virtual std::unique_ptr<Tokenizer> load(const std::filesystem::path& modelFolder) = 0;
};

// ---------------------------------------------------------------------------------------------
// Key-value cache

class KVCacheLayer {
public:
    virtual ~KVCacheLayer() = default;
    virtual int offset() const = 0;        // tokens held
    virtual bool isTrimmable() const = 0;
    virtual int trim(int n) = 0;           // drops min(n, offset) tokens from the end; returns that number
};

// One entry per layer. Owned by one generation at a time.
using KVCache = std::vector<std::unique_ptr<KVCacheLayer>>;

// ---------------------------------------------------------------------------------------------
// Model, input processing, generation

class LanguageModel {
public:
    virtual ~LanguageModel() = default;
    virtual KVCache newCache(const GenerateParameters& parameters) = 0;
};

class InputProcessor {
public:
    virtual ~InputProcessor() = default;
    virtual LMInput prepare(const UserInput& input) = 0;  // throws on template or tokeniser failure
};

// Steps the model one token at a time after prefilling `input` on top of what the cache holds
// (positions continue from the cache's offset). Made by Runtime::makeTokenIterator.
class TokenIterator {
public:
    virtual ~TokenIterator() = default;
    virtual std::optional<int32_t> next() = 0;  // none once a stop condition is reached
};

enum class StopReason { stop, length, cancelled };

struct GenerateCompletionInfo {
    int promptTokenCount = 0;
    int generationTokenCount = 0;
    double promptTime = 0;      // seconds
    double generateTime = 0;    // seconds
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

// What exclusive access to a loaded container hands out. References are valid for the duration
// of the perform() body.
struct ModelContext {
    LanguageModel& model;
    Tokenizer& tokenizer;
    InputProcessor& processor;
    const ModelConfiguration& configuration;
};

class ModelContainer {
public:
    virtual ~ModelContainer() = default;

    // Runs body with exclusive access to the model; concurrent callers are serialised.
    virtual void perform(const std::function<void(ModelContext&)>& body) = 0;

    template <typename F>
    auto performWith(F&& body) -> std::invoke_result_t<F, ModelContext&> {
        using R = std::invoke_result_t<F, ModelContext&>;
        if constexpr (std::is_void_v<R>) {
            perform([&](ModelContext& context) { body(context); });
        } else {
            std::optional<R> result;
            perform([&](ModelContext& context) { result.emplace(body(context)); });
            return std::move(*result);
        }
    }
};

// The runtime's entry points. The application installs the real one; tests install a fake.
class Runtime {
public:
    virtual ~Runtime() = default;

    // Downloads through `source` (with the runtime's own file patterns and the configuration's
    // revision), loads the tokenizer through `tokenizerLoader` and reads the weights. `progress`
    // may be empty. Throws RuntimeError, the source's and loader's errors unchanged, and
    // CancelledError when `stop` is requested.
    virtual std::shared_ptr<ModelContainer> loadContainer(DownloadSource& source,
                                                          TokenizerLoader& tokenizerLoader,
                                                          const ModelConfiguration& configuration,
                                                          bool useLatest,
                                                          const std::function<void(double)>& progress,
                                                          std::stop_token stop) = 0;

    // The iterator keeps references to model and cache; both must outlive the generation task.
    virtual std::unique_ptr<TokenIterator> makeTokenIterator(const TokenIDs& input,
                                                             LanguageModel& model,
                                                             KVCache& cache,
                                                             const GenerateParameters& parameters) = 0;

    // Starts generating at once (on a thread of the runtime's own) and streams its events.
    virtual std::unique_ptr<GenerationTask> startGeneration(std::unique_ptr<TokenIterator> iterator,
                                                            int promptTokenCount,
                                                            const ModelConfiguration& configuration,
                                                            Tokenizer& tokenizer) = 0;

    // The tokenizer library: loads the tokenizer of a local model folder. Strict mode rejects
    // tokenizer types the library does not know. Throws TokenizerLibraryError.
    virtual std::unique_ptr<Tokenizer> loadTokenizer(const std::filesystem::path& modelFolder, bool strict) = 0;

    // Gives cached scratch memory back to the system after an unload.
    virtual void clearCache() = 0;
};

}  // namespace quorvel::lm
