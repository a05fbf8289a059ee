#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::lm {

// BPE ("model" of type "BPE" in tokenizer.json): the vocabulary, merge ranks
// keyed by the pair of token ids, and a cache of encoded words. Byte-level
// models start every word from its bytes through the byte-to-character map;
// the others (SentencePiece style) start from its characters, and a character
// outside the vocabulary becomes its byte tokens "<0xXX>" (byte fallback) or
// the unknown token.
class BytePairModel {
public:
    // Throws TokenizerLibraryError for an unsupported option, a merge naming tokens
    // outside the vocabulary, a byte without a token, or an id at or beyond the number of vocabulary
    // entries plus `addedTokenCount` (the added tokens may take ids the vocabulary leaves free).
    static BytePairModel fromJSON(const nlohmann::json& model, std::size_t addedTokenCount = 0, bool byteLevel = true);

    BytePairModel(BytePairModel&& other) noexcept;
    BytePairModel& operator=(BytePairModel&&) = delete;

    // Appends the ids of one pre-token (raw UTF-8; a byte-level model applies the byte-to-character map here).
    void encodeWord(std::string_view bytes, std::vector<std::int32_t>& out) const;

    std::optional<std::int32_t> tokenToId(std::string_view token) const;
    const std::string* idToToken(std::int32_t id) const;
    // One past the largest id of the vocabulary.
    std::size_t idLimit() const { return tokens_.size(); }
    const std::unordered_map<std::string, std::int32_t>& vocabulary() const { return vocab_; }

private:
    BytePairModel() = default;

    struct Merge {
        std::int32_t rank;
        std::int32_t merged;
    };
    static std::uint64_t pairKey(std::int32_t left, std::int32_t right) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) | static_cast<std::uint32_t>(right);
    }
    void mergeAll(std::vector<std::int32_t>& symbols) const;
    void initialSymbols(std::string_view word, std::vector<std::int32_t>& ids) const;

    std::unordered_map<std::string, std::int32_t> vocab_;
    std::vector<std::string> tokens_;  // by id; empty for unused ids
    std::unordered_map<std::uint64_t, Merge> merges_;
    std::array<std::int32_t, 256> byteIds_{};
    bool ignoreMerges_ = false;
    bool byteLevel_ = true;
    bool byteFallback_ = false, fuseUnknown_ = false;
    std::optional<std::int32_t> unknownId_;
    std::array<std::int32_t, 256> fallbackIds_{};  // "<0xXX>"

    static constexpr std::size_t kCacheLimit = 50'000;
    static constexpr std::size_t kCachedWordBytes = 64;
    mutable std::shared_mutex cacheMutex_;
    mutable std::unordered_map<std::string, std::vector<std::int32_t>> cache_;
};

}  // namespace quorvel::lm
