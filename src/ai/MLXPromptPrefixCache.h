#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lm/Runtime.h"

namespace quorvel {

// Keeps the key-value state of the last prompt so that the next prompt that starts the same way
// feeds only the tokens after the common start. A taken cache belongs to one generation until it
// is stored again, so two generations never share key-value state.
class MLXPromptPrefixCache {
public:
    explicit MLXPromptPrefixCache(int maxStoredTokens = 512) : maxStoredTokens_(maxStoredTokens) {}

    struct Taken {
        lm::KVCache cache;
        int reused = 0;
    };

    std::optional<Taken> take(const lm::TokenIDs& promptTokens, const std::string& modelID);
    void store(lm::KVCache cache, const lm::TokenIDs& promptTokens, const std::string& modelID);
    void clear();

    int maxStoredTokens() const { return maxStoredTokens_; }

private:
    const int maxStoredTokens_;
    std::mutex lock_;
    std::optional<lm::KVCache> kvCache_;
    lm::TokenIDs tokens_;
    std::optional<std::string> modelID_;
};

}  // namespace quorvel
