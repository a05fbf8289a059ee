#pragma once

#include <cstdint>
#include <optional>

#include "lm/ChatInput.h"
#include "lm/KVCache.h"
#include "lm/RuntimeParameters.h"

namespace quorvel::lm {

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

}  // namespace quorvel::lm
