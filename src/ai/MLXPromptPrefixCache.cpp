#include "ai/MLXPromptPrefixCache.h"

#include <algorithm>

namespace quorvel {

namespace {

void trimEveryLayer(lm::KVCache& cache, int n) {
    for (auto& layer : cache) layer->trim(n);
}

}  // namespace

std::optional<MLXPromptPrefixCache::Taken> MLXPromptPrefixCache::take(const lm::TokenIDs& promptTokens,
                                                                      const std::string& modelID) {
    lm::KVCache taken;
    int reuse = 0;
    {
        std::lock_guard guard(lock_);
        if (modelID_ != modelID || !kvCache_ || kvCache_->empty()) return std::nullopt;
        const int offset = kvCache_->front()->offset();
        const auto limit = std::min(tokens_.size(), promptTokens.size());
        int common = 0;
        while (static_cast<size_t>(common) < limit && tokens_[common] == promptTokens[common]) ++common;
        const int promptCount = static_cast<int>(promptTokens.size());
        reuse = std::min(offset, std::min(promptCount - 1, common));
        if (reuse <= 0) return std::nullopt;
        taken = std::move(*kvCache_);
        kvCache_.reset();
    }
    // Trimming runs outside the lock.
    const int trim = taken.front()->offset() - reuse;
    if (trim > 0) trimEveryLayer(taken, trim);
    return Taken{std::move(taken), reuse};
}

void MLXPromptPrefixCache::store(lm::KVCache cache, const lm::TokenIDs& promptTokens, const std::string& modelID) {
    if (cache.empty()) return;
    for (const auto& layer : cache) {
        if (!layer->isTrimmable()) return;
    }
    const int keep = std::min(static_cast<int>(promptTokens.size()), maxStoredTokens_);
    const int excess = cache.front()->offset() - keep;
    if (excess > 0) trimEveryLayer(cache, excess);
    lm::TokenIDs kept(promptTokens.begin(), promptTokens.begin() + keep);
    std::lock_guard guard(lock_);
    kvCache_ = std::move(cache);
    tokens_ = std::move(kept);
    modelID_ = modelID;
}

void MLXPromptPrefixCache::clear() {
    std::optional<lm::KVCache> dropped;
    {
        std::lock_guard guard(lock_);
        dropped = std::move(kvCache_);
        kvCache_.reset();
        tokens_.clear();
        modelID_.reset();
    }
    // The old cache is freed here, outside the lock.
}

}  // namespace quorvel
