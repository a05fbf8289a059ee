// Output cleaning and repetition stops of the on-device model service. Pure functions.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/MLXService.h"
#include "ai/MLXServiceError.h"
#include "core/Text.h"

namespace quorvel {

namespace {

constexpr std::string_view kFence = "```";

constexpr std::array<std::string_view, 5> kStopMarkers = {"<end_of_turn>", "<|end|>", "<|eot_id|>", "</s>",
                                                          "<|im_end|>"};
constexpr std::array<std::string_view, 8> kAcknowledgements = {"okay, ", "okay. ", "okay! ",    "ok, ",
                                                               "sure, ", "sure! ", "alright, ", "certainly, "};
constexpr std::array<std::string_view, 5> kPreambles = {"here's the corrected", "here is the corrected",
                                                        "corrected text:", "corrected version:", "here are the"};

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Byte length of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (true) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

template <typename Lines>
std::string joinLines(const Lines& lines, size_t from, size_t to) {
    std::string joined;
    for (size_t i = from; i < to; ++i) {
        if (i > from) joined += '\n';
        joined += lines[i];
    }
    return joined;
}

// Finds the longest run of equal blocks of `period` items that ends with the final block and
// returns the index of the run's second block when the run holds at least `minimumBlocks`.
template <typename Items, typename Equal>
std::optional<size_t> repeatedRunSecondBlock(const Items& items, size_t period, size_t minimumBlocks, Equal equal) {
    const size_t n = items.size();
    if (n < minimumBlocks * period) return std::nullopt;
    const size_t finalStart = n - period;
    size_t blocks = 1;
    while ((blocks + 1) * period <= n) {
        const size_t candidate = n - (blocks + 1) * period;
        bool same = true;
        for (size_t k = 0; k < period && same; ++k) same = equal(items[candidate + k], items[finalStart + k]);
        if (!same) break;
        ++blocks;
    }
    if (blocks < minimumBlocks) return std::nullopt;
    return n - (blocks - 1) * period;
}

struct Piece {
    std::string_view text;
    size_t position;
};

bool samePiece(const Piece& a, const Piece& b) { return a.text == b.text; }

}  // namespace

std::optional<size_t> MLXService::repeatedLinesCut(std::string_view text) {
    const auto lastNewline = text.rfind('\n');
    if (lastNewline == std::string_view::npos) return std::nullopt;

    // Complete lines only, newest first, then reversed into text order.
    std::vector<Piece> lines;
    size_t end = lastNewline;
    while (lines.size() < 24) {
        const size_t start =
            end == 0 ? 0 : (text.rfind('\n', end - 1) == std::string_view::npos ? 0 : text.rfind('\n', end - 1) + 1);
        const auto trimmed = trimSpacesAndTabs(text.substr(start, end - start));
        if (!trimmed.empty()) lines.push_back({trimmed, start});
        if (start == 0) break;
        end = start - 1;
    }
    std::reverse(lines.begin(), lines.end());

    for (size_t period = 1; period <= 3; ++period) {
        if (auto second = repeatedRunSecondBlock(lines, period, 4, samePiece)) return lines[*second].position;
    }
    return std::nullopt;
}

std::optional<size_t> MLXService::repeatedWordsCut(std::string_view text) {
    const size_t tailStart = text.size() - text::graphemeSuffix(text, 800).size();

    std::vector<Piece> words;
    size_t i = tailStart;
    size_t wordStart = std::string_view::npos;
    bool endsWithWhitespace = false;
    while (i < text.size()) {
        const size_t at = i;
        const size_t length = std::min(sequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
        i += length;
        const auto decoded = text::toUtf32(text.substr(at, length));
        const bool space = decoded.size() == 1 && text::isWhitespace(decoded.front());
        if (space) {
            if (wordStart != std::string_view::npos)
                words.push_back({text.substr(wordStart, at - wordStart), wordStart});
            wordStart = std::string_view::npos;
        } else if (wordStart == std::string_view::npos) {
            wordStart = at;
        }
        endsWithWhitespace = space;
    }
    if (wordStart != std::string_view::npos) words.push_back({text.substr(wordStart), wordStart});
    // An unfinished last word may still be growing.
    if (!endsWithWhitespace && !words.empty()) words.pop_back();

    for (size_t period = 1; period <= 8; ++period) {
        if (auto second = repeatedRunSecondBlock(words, period, 8, samePiece)) return words[*second].position;
    }
    return std::nullopt;
}

std::string MLXService::cleanOutput(std::string_view raw) {
    std::string text(raw);

    if (const auto close = text.find("</think>"); close != std::string::npos) {
        text = text.substr(close + std::string_view("</think>").size());
    } else if (startsWith(text, "<think>")) {
        text.clear();
    }

    for (const auto marker : kStopMarkers) {
        if (const auto at = text.find(marker); at != std::string::npos) text.resize(at);
    }

    text = text::trimWhitespaceAndNewlines(text);

    if (startsWith(text, kFence)) {
        auto lines = splitLines(text);
        lines.erase(lines.begin());
        if (!lines.empty() && startsWith(trimSpacesAndTabs(lines.back()), kFence)) lines.pop_back();
        auto unfenced = text::trimWhitespaceAndNewlines(joinLines(lines, 0, lines.size()));
        if (!unfenced.empty()) text = std::move(unfenced);
    }

    {
        const auto lines = splitLines(text);
        std::string first = text::toLower(lines.front());
        std::string_view heading = first;
        for (const auto opening : kAcknowledgements) {
            if (startsWith(heading, opening)) {
                heading.remove_prefix(opening.size());
                break;
            }
        }
        for (const auto opening : kPreambles) {
            if (!startsWith(heading, opening)) continue;
            auto rest = text::trimWhitespaceAndNewlines(joinLines(lines, 1, lines.size()));
            if (!rest.empty()) text = std::move(rest);
            break;
        }
    }

    if (text.empty()) throw MLXServiceError::emptyResponse();
    return text;
}

}  // namespace quorvel
