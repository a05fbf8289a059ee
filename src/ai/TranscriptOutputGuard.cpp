#include "ai/TranscriptOutputGuard.h"

#include <array>
#include <charconv>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/Text.h"

namespace quorvel::TranscriptOutputGuard {

namespace {

constexpr std::array<std::string_view, 23> kMetaReplyPhrases = {
    "okay, i understand",
    "ok, i understand",
    "i understand. please provide",
    "sure, please provide",
    "please provide the text",
    "the user's text",
    "the user's input",
    "as an ai",
    "i'm sorry, but i can",
    "i cannot fulfill",
    "the text is already",
    "the cleaned text is",
    "the cleaned-up text",
    "here is the cleaned",
    "here's the cleaned",
    "here is the corrected",
    "here's the corrected",
    "the transcript",
    "sure, here",
    "sure! here",
    "certainly, here",
    "certainly! here",
    "of course! here",
};

constexpr std::array<std::string_view, 7> kNegationPrefixes = {"nicht", "kein", "niemand", "nirgend",
                                                               "never", "none", "nothing"};

// Built once on first use, only read afterwards.
const std::unordered_set<std::string>& negationWords() {
    static const std::unordered_set<std::string> words = {"not",    "no",      "nor",    "neither", "without", "cannot",
                                                          "nobody", "nowhere", "nope",   "nein",    "nee",     "nö",
                                                          "nie",    "niemals", "nimmer", "nix",     "ohne",    "weder"};
    return words;
}

const std::unordered_set<std::string>& fillerWords() {
    static const std::unordered_set<std::string> words = {"um",  "uh",  "er", "erm", "hm",
                                                          "hmm", "mhm", "äh", "ähm", "öh"};
    return words;
}

const std::unordered_set<char32_t>& apostropheVariants() {
    static const std::unordered_set<char32_t> variants = {U'\u2019', U'\u2018', U'\u00B4', U'\u02BC', U'\u0060'};
    return variants;
}

bool isNegation(const std::string& word) {
    if (negationWords().contains(word)) return true;
    if (word.ends_with("n't")) return true;
    for (std::string_view prefix : kNegationPrefixes) {
        if (word.starts_with(prefix)) return true;
    }
    return false;
}

std::string formatDouble(double value) {
    // Shortest text that reads back as the same value, with ".0" on whole numbers.
    std::array<char, 64> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string out(buffer.data(), ec == std::errc() ? end : buffer.data());
    if (out.find_first_of(".eni") == std::string::npos) out += ".0";
    return out;
}

}  // namespace

std::string Rejection::description() const {
    switch (kind) {
    case Kind::collapsed: return "collapsed(ratio: " + formatDouble(ratio) + ")";
    case Kind::ballooned: return "ballooned(ratio: " + formatDouble(ratio) + ")";
    case Kind::metaReply: return "metaReply(matched: \"" + matched + "\")";
    case Kind::negationChanged:
        return "negationChanged(input: " + std::to_string(input) + ", output: " + std::to_string(output) + ")";
    case Kind::empty: return "empty";
    }
    return {};
}

std::vector<std::string> words(std::string_view input) {
    std::vector<std::string> result;
    std::string current;
    for (const std::string& grapheme : text::graphemes(input)) {
        if (grapheme == "'" || text::isLetter(grapheme)) {
            current += grapheme;
        } else if (!current.empty()) {
            result.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) result.push_back(std::move(current));
    return result;
}

std::string normalized(std::string_view input) {
    // Composed and decomposed spellings of a word ("nö", "no" + U+0308) compare as the same word.
    std::u32string scalars = text::toUtf32(text::nfc(input));
    for (char32_t& c : scalars) {
        if (apostropheVariants().contains(c)) c = U'\'';
    }
    std::string joined;
    for (const std::string& piece : text::splitWhitespace(text::toLower(text::fromUtf32(scalars)))) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    return joined;
}

double wordOverlap(std::string_view output, std::string_view of) {
    const auto inputWords = text::alphanumericWords(normalized(of));
    const std::unordered_set<std::string> inputSet(inputWords.begin(), inputWords.end());
    if (inputSet.empty()) return 0;
    const auto outputWords = text::alphanumericWords(normalized(output));
    const std::unordered_set<std::string> outputSet(outputWords.begin(), outputWords.end());
    std::size_t kept = 0;
    for (const auto& word : outputSet) kept += inputSet.contains(word) ? 1 : 0;
    return static_cast<double>(kept) / static_cast<double>(inputSet.size());
}

std::optional<std::string> metaReplyPrefix(std::string_view output, std::string_view input) {
    const std::string normalizedOutput = normalized(output);
    for (std::string_view phrase : kMetaReplyPhrases) {
        if (!normalizedOutput.starts_with(phrase)) continue;
        // Only the first matching phrase is judged: an answer that keeps most of the input passes.
        if (wordOverlap(normalizedOutput, normalized(input)) > 0.5) return std::nullopt;
        return std::string(phrase);
    }
    return std::nullopt;
}

int negationCount(std::string_view input) {
    std::vector<std::string> kept;
    for (std::string word : words(normalized(input))) {
        const auto first = word.find_first_not_of('\'');
        if (first == std::string::npos) continue;
        word = word.substr(first, word.find_last_not_of('\'') - first + 1);
        if (fillerWords().contains(word)) continue;
        kept.push_back(std::move(word));
    }

    int count = 0;
    std::unordered_map<std::string, std::size_t> lastSeen;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const std::string& word = kept[i];
        if (!isNegation(word)) continue;
        const std::string previous = i == 0 ? std::string() : kept[i - 1];
        if (word == previous) continue;  // a stutter such as "no no"
        const std::string key = previous + " " + word;
        auto it = lastSeen.find(key);
        if (it == lastSeen.end() || i - it->second > 8) ++count;
        lastSeen[key] = i;
    }
    return count;
}

std::optional<Rejection> check(std::string_view output, std::string_view input) {
    if (text::trimWhitespaceAndNewlines(output).empty()) return Rejection::empty();

    if (auto phrase = metaReplyPrefix(output, input)) return Rejection::metaReply(*phrase);

    const int inputNegations = negationCount(input);
    const int outputNegations = negationCount(output);
    if (inputNegations != outputNegations) return Rejection::negationChanged(inputNegations, outputNegations);

    const std::size_t inputLength = text::graphemeCount(input);
    if (inputLength >= 40) {
        const double ratio = static_cast<double>(text::graphemeCount(output)) / static_cast<double>(inputLength);
        if (ratio < 0.4) return Rejection::collapsed(ratio);
        const double limit = inputLength >= 150 ? 1.4 : 2.0;
        if (ratio > limit) return Rejection::ballooned(ratio);
    }
    return std::nullopt;
}

}  // namespace quorvel::TranscriptOutputGuard
