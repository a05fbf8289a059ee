#include "lm/tokenizer/BytePairModel.h"

#include "lm/tokenizer/ByteLevel.h"
#include "lm/tokenizer/TokenizerErrors.h"
#include "lm/tokenizer/Utf8.h"

#include <cstdio>

#include <queue>

namespace quorvel::lm {

BytePairModel::BytePairModel(BytePairModel&& other) noexcept
    : vocab_(std::move(other.vocab_)),
      tokens_(std::move(other.tokens_)),
      merges_(std::move(other.merges_)),
      byteIds_(other.byteIds_),
      ignoreMerges_(other.ignoreMerges_),
      byteLevel_(other.byteLevel_),
      byteFallback_(other.byteFallback_),
      fuseUnknown_(other.fuseUnknown_),
      unknownId_(other.unknownId_),
      fallbackIds_(other.fallbackIds_) {}

BytePairModel BytePairModel::fromJSON(const nlohmann::json& model, std::size_t addedTokenCount, bool byteLevel) {
    const std::string type = model.value("type", "BPE");
    if (type != "BPE") throw unsupportedTokenizer("tokenizer.json: unsupported model type \"" + type + "\"");
    if (model.contains("dropout") && !model["dropout"].is_null() && model["dropout"].get<double>() != 0.0)
        throw unsupportedTokenizer("tokenizer.json: BPE dropout is not supported");
    if (byteLevel && model.value("byte_fallback", false))
        throw unsupportedTokenizer("tokenizer.json: byte fallback in a byte-level BPE is not supported");
    if (!model.value("continuing_subword_prefix", nlohmann::json("")).is_null() &&
        !model.value("continuing_subword_prefix", std::string()).empty())
        throw unsupportedTokenizer("tokenizer.json: a continuing-subword prefix is not supported");
    if (!model.value("end_of_word_suffix", nlohmann::json("")).is_null() &&
        !model.value("end_of_word_suffix", std::string()).empty())
        throw unsupportedTokenizer("tokenizer.json: an end-of-word suffix is not supported");

    BytePairModel m;
    m.byteLevel_ = byteLevel;
    m.byteFallback_ = !byteLevel && model.value("byte_fallback", false);
    m.fuseUnknown_ = model.value("fuse_unk", false);
    std::optional<std::string> outOfRange;
    m.ignoreMerges_ = model.value("ignore_merges", false);
    const auto& vocab = model.at("vocab");
    if (!vocab.is_object()) throw invalidTokenizerFile("tokenizer.json: the BPE vocabulary is not an object");
    m.vocab_.reserve(vocab.size());
    for (const auto& [token, idValue] : vocab.items()) {
        if (!idValue.is_number_integer())
            throw invalidTokenizerFile("tokenizer.json: the id of \"" + token + "\" is not an integer");
        const auto id = idValue.get<std::int64_t>();
        if (id < 0) throw invalidTokenizerFile("tokenizer.json: token id out of range for \"" + token + "\"");
        // Ids are dense: one past every entry (and the ids added tokens may fill) would only make
        // the id table huge. Reported after the byte check, which names the likelier fault.
        if (static_cast<std::size_t>(id) >= vocab.size() + addedTokenCount) {
            if (!outOfRange) outOfRange = token;
            continue;
        }
        if (static_cast<std::size_t>(id) >= m.tokens_.size()) m.tokens_.resize(static_cast<std::size_t>(id) + 1);
        if (!m.tokens_[static_cast<std::size_t>(id)].empty())
            throw invalidTokenizerFile("tokenizer.json: token id " + std::to_string(id) + " is used twice");
        m.tokens_[static_cast<std::size_t>(id)] = token;
        m.vocab_.emplace(token, static_cast<std::int32_t>(id));
    }

    for (int b = 0; b < 256 && (byteLevel || m.byteFallback_); ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        const auto it =
            m.vocab_.find(byteLevel ? bytelevel::encode(std::string(1, static_cast<char>(b))) : std::string(name));
        if (it == m.vocab_.end())
            throw invalidTokenizerFile("tokenizer.json: the vocabulary has no token for byte " + std::to_string(b));
        (byteLevel ? m.byteIds_ : m.fallbackIds_)[static_cast<std::size_t>(b)] = it->second;
    }
    if (const auto unk = model.find("unk_token"); unk != model.end() && unk->is_string()) {
        const auto it = m.vocab_.find(unk->get<std::string>());
        if (it == m.vocab_.end())
            throw invalidTokenizerFile("tokenizer.json: the unknown token is not in the vocabulary");
        m.unknownId_ = it->second;
    }
    if (outOfRange) throw invalidTokenizerFile("tokenizer.json: token id out of range for \"" + *outOfRange + "\"");

    const auto& merges = model.value("merges", nlohmann::json::array());
    m.merges_.reserve(merges.size());
    std::int32_t rank = 0;
    for (const auto& entry : merges) {
        std::string left, right;
        if (entry.is_string()) {  // legacy "a b"
            const auto& text = entry.get_ref<const std::string&>();
            const auto space = text.find(' ');
            if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos)
                throw invalidTokenizerFile("tokenizer.json: malformed merge \"" + text + "\"");
            left = text.substr(0, space);
            right = text.substr(space + 1);
        } else if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string()) {
            left = entry[0].get<std::string>();
            right = entry[1].get<std::string>();
        } else {
            throw invalidTokenizerFile("tokenizer.json: malformed merge at rank " + std::to_string(rank));
        }
        const auto l = m.vocab_.find(left), r = m.vocab_.find(right), merged = m.vocab_.find(left + right);
        if (l == m.vocab_.end() || r == m.vocab_.end() || merged == m.vocab_.end())
            throw invalidTokenizerFile("tokenizer.json: merge \"" + left + " " + right +
                                       "\" names a token outside the vocabulary");
        // The first (lowest-rank) occurrence of a pair wins, as in the reference implementation.
        m.merges_.try_emplace(pairKey(l->second, r->second), Merge{rank, merged->second});
        ++rank;
    }
    return m;
}

std::optional<std::int32_t> BytePairModel::tokenToId(std::string_view token) const {
    const auto it = vocab_.find(std::string(token));
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
}

const std::string* BytePairModel::idToToken(std::int32_t id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= tokens_.size() || tokens_[static_cast<std::size_t>(id)].empty())
        return nullptr;
    return &tokens_[static_cast<std::size_t>(id)];
}

void BytePairModel::mergeAll(std::vector<std::int32_t>& ids) const {
    const std::size_t n = ids.size();
    if (n < 2) return;
    // Linked symbols; a merge candidate is (rank, position of its left symbol),
    // lowest rank first and leftmost among equal ranks.
    std::vector<std::int32_t> prev(n), next(n);
    std::vector<bool> alive(n, true);
    for (std::size_t i = 0; i < n; ++i) {
        prev[i] = static_cast<std::int32_t>(i) - 1;
        next[i] = i + 1 < n ? static_cast<std::int32_t>(i + 1) : -1;
    }
    struct Candidate {
        std::int32_t rank, pos, merged;
        bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    auto consider = [&](std::int32_t pos) {
        if (pos < 0 || next[static_cast<std::size_t>(pos)] < 0) return;
        const auto it = merges_.find(pairKey(ids[static_cast<std::size_t>(pos)],
                                             ids[static_cast<std::size_t>(next[static_cast<std::size_t>(pos)])]));
        if (it != merges_.end()) queue.push({it->second.rank, pos, it->second.merged});
    };
    for (std::size_t i = 0; i + 1 < n; ++i) consider(static_cast<std::int32_t>(i));

    while (!queue.empty()) {
        const Candidate top = queue.top();
        queue.pop();
        const auto pos = static_cast<std::size_t>(top.pos);
        if (!alive[pos] || next[pos] < 0) continue;
        const auto right = static_cast<std::size_t>(next[pos]);
        // Stale when either side changed since the candidate was queued.
        const auto it = merges_.find(pairKey(ids[pos], ids[right]));
        if (it == merges_.end() || it->second.merged != top.merged) continue;
        ids[pos] = top.merged;
        alive[right] = false;
        next[pos] = next[right];
        if (next[pos] >= 0) prev[static_cast<std::size_t>(next[pos])] = static_cast<std::int32_t>(pos);
        consider(prev[pos]);
        consider(static_cast<std::int32_t>(pos));
    }
    std::size_t out = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (alive[i]) ids[out++] = ids[i];
    ids.resize(out);
}

void BytePairModel::initialSymbols(std::string_view word, std::vector<std::int32_t>& ids) const {
    ids.reserve(word.size());
    if (byteLevel_) {
        for (char c : word) ids.push_back(byteIds_[static_cast<std::uint8_t>(c)]);
        return;
    }
    bool lastUnknown = false;
    for (std::size_t at = 0; at < word.size();) {
        std::size_t length = utf8::sequenceLength(static_cast<unsigned char>(word[at]));
        if (length == 0 || at + length > word.size()) length = 1;
        const std::string character(word.substr(at, length));
        at += length;
        if (const auto it = vocab_.find(character); it != vocab_.end()) {
            ids.push_back(it->second);
            lastUnknown = false;
        } else if (byteFallback_) {
            for (char c : character) ids.push_back(fallbackIds_[static_cast<std::uint8_t>(c)]);
            lastUnknown = false;
        } else if (unknownId_) {
            if (!(fuseUnknown_ && lastUnknown)) ids.push_back(*unknownId_);
            lastUnknown = true;
        } else {
            throw invalidTokenizerFile("tokenizer.json: a character has no token and there is no unknown token");
        }
    }
}

void BytePairModel::encodeWord(std::string_view bytes, std::vector<std::int32_t>& out) const {
    if (bytes.empty()) return;
    const bool cacheable = bytes.size() <= kCachedWordBytes;
    std::string key;
    if (cacheable) {
        key.assign(bytes);
        std::shared_lock lock(cacheMutex_);
        const auto it = cache_.find(key);
        if (it != cache_.end()) {
            out.insert(out.end(), it->second.begin(), it->second.end());
            return;
        }
    }
    std::vector<std::int32_t> ids;
    if (ignoreMerges_) {
        const auto whole = vocab_.find(byteLevel_ ? bytelevel::encode(bytes) : std::string(bytes));
        if (whole != vocab_.end()) ids.push_back(whole->second);
    }
    if (ids.empty()) {
        initialSymbols(bytes, ids);
        mergeAll(ids);
    }
    out.insert(out.end(), ids.begin(), ids.end());
    if (cacheable) {
        std::unique_lock lock(cacheMutex_);
        if (cache_.size() >= kCacheLimit) cache_.clear();
        cache_.emplace(std::move(key), std::move(ids));
    }
}

}  // namespace quorvel::lm
