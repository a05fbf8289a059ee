// Errors of the on-device language-model runtime and its tokenizer library.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace quorvel::lm {

// Failures of the runtime itself; what() is the description shown to the user after
// "Model download failed: " or "On-device generation failed: ".
class RuntimeError : public std::runtime_error {
public:
    enum class Kind {
        invalidRepositoryID,  // detail: the identifier that is no "namespace/name"
        missingChatTemplate,  // the snapshot has no chat template
        unsupportedModel,     // unknown model_type, tensor names, quantisation
        invalidModelFiles,    // missing or malformed files in the snapshot
        other,
    };

    RuntimeError(Kind kind, std::string description) : std::runtime_error(std::move(description)), kind_(kind) {}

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

}  // namespace quorvel::lm
