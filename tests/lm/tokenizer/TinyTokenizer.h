/*
 * Builds a complete tokenizer definition in memory and loads it through BPETokenizer::fromJSON, so
 * a test needs no file on disk. A test describes what it wants in a TinyVocabulary,
 * tinyTokenizerJSON turns that into the JSON document, and tinyTokenizer dumps it to text for the
 * loader. Beyond the 256 byte tokens, ids follow from the order of the two lists in the layout, so
 * expected ids can be worked out by hand. Each call builds its own tokenizer.
 */
#pragma once

// A byte-level tokenizer.json small enough to reason about by hand: byte b has id b, each merge
// adds the next id, added tokens come after that.

#include "lm/tokenizer/BPETokenizer.h"
#include "lm/tokenizer/ByteLevel.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace quorvel::lm::testing {

// The pre-tokenizer pattern of Qwen2/Qwen3 snapshots.
inline const char* qwenSplitPattern() {
    // The lookahead in \s+(?!\S) leaves the last space to the word after it: "a", two spaces, "b"
    // splits into "a", " " and " b". Digits match one at a time, so "2024" is four pieces.
    return R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
}

struct TinyAddedToken {
    std::string content;
    bool special = true;
    bool lstrip = false;
    bool rstrip = false;
    bool singleWord = false;
};

struct TinyVocabulary {
    std::vector<std::pair<std::string, std::string>> merges;  // in byte-level characters ("Ġ" is space)
    std::vector<TinyAddedToken> added;
    bool tupleMerges = false;
    bool nfc = true;
};

// Goes through the byte-level alphabet because a JSON string must be valid UTF-8, which a lone
// byte such as 0xFF is not.
inline std::string byteToken(unsigned char b) { return bytelevel::encode(std::string(1, static_cast<char>(b))); }

inline nlohmann::json tinyTokenizerJSON(const TinyVocabulary& layout) {
    nlohmann::json vocab = nlohmann::json::object();
    for (int b = 0; b < 256; ++b) vocab[byteToken(static_cast<unsigned char>(b))] = b;
    int next = 256;
    nlohmann::json merges = nlohmann::json::array();
    for (const auto& [left, right] : layout.merges) {
        // Two merges with the same result share one id: "a"+"bc" and "ab"+"c" both make "abc", and
        // the second uses up no number. It still enters the merge list, so its place in the order
        // is kept.
        if (!vocab.contains(left + right)) vocab[left + right] = next++;
        if (layout.tupleMerges) merges.push_back(nlohmann::json::array({left, right}));
        else merges.push_back(left + " " + right);
    }
    nlohmann::json added = nlohmann::json::array();
    // Numbering goes on from the merges: after one new merge (256) the first added token is 257,
    // and without merges it is 256.
    for (const auto& token : layout.added)
        added.push_back({{"id", next++},
                         {"content", token.content},
                         {"single_word", token.singleWord},
                         {"lstrip", token.lstrip},
                         {"rstrip", token.rstrip},
                         {"normalized", false},
                         {"special", token.special}});
    return {
        {"version", "1.0"},
        {"added_tokens", added},
        {"normalizer", layout.nfc ? nlohmann::json{{"type", "NFC"}} : nlohmann::json()},
        {"pre_tokenizer",
         {{"type", "Sequence"},
          {"pretokenizers", nlohmann::json::array({{{"type", "Split"},
                                                    {"pattern", {{"Regex", qwenSplitPattern()}}},
                                                    {"behavior", "Isolated"},
                                                    {"invert", false}},
                                                   {{"type", "ByteLevel"},
                                                    {"add_prefix_space", false},
                                                    {"trim_offsets", false},
                                                    {"use_regex", false}}})}}},
        {"post_processor",
         {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}},
        {"decoder",
         {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}},
        {"model",
         {{"type", "BPE"},
          {"dropout", nullptr},
          {"unk_token", nullptr},
          {"continuing_subword_prefix", ""},
          {"end_of_word_suffix", ""},
          {"fuse_unk", false},
          {"byte_fallback", false},
          {"ignore_merges", false},
          {"vocab", vocab},
          {"merges", merges}}},
    };
}

inline std::unique_ptr<BPETokenizer> tinyTokenizer(const TinyVocabulary& layout = {}, const std::string& config = {}) {
    return BPETokenizer::fromJSON(tinyTokenizerJSON(layout).dump(), config);
}

}  // namespace quorvel::lm::testing
