#pragma once

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::bench {

// Lower-case words without punctuation ("Yesterday's," → "yesterday's").
inline std::vector<std::string> scoredWords(const std::string& text) {
    std::string cleaned;
    for (char c : text)
        cleaned += std::isalnum((unsigned char)c) || c == '\'' ? char(std::tolower((unsigned char)c)) : ' ';
    std::istringstream stream(cleaned);
    std::vector<std::string> words;
    for (std::string w; stream >> w;) words.push_back(w);
    return words;
}

// The kinds of errors of one alignment: they point at different settings (insertions at the
// word penalty and the fillers, deletions at the voice detector and the beams).
struct WordErrorKinds {
    std::size_t substitutions = 0;
    std::size_t insertions = 0;
    std::size_t deletions = 0;
    std::size_t total() const { return substitutions + insertions + deletions; }
};

// The best word alignment of `hypothesis` against `reference`. Among alignments with the fewest
// errors, the walk back prefers a substitution, then a deletion, so the split is deterministic.
inline WordErrorKinds wordErrorKinds(const std::string& reference, const std::string& hypothesis) {
    const auto r = scoredWords(reference), h = scoredWords(hypothesis);
    const std::size_t columns = h.size() + 1;
    std::vector<std::size_t> cost((r.size() + 1) * columns);
    auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return cost[i * columns + j]; };
    for (std::size_t j = 0; j <= h.size(); ++j) at(0, j) = j;
    for (std::size_t i = 1; i <= r.size(); ++i) {
        at(i, 0) = i;
        for (std::size_t j = 1; j <= h.size(); ++j)
            at(i, j) =
                std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + (r[i - 1] == h[j - 1] ? 0 : 1)});
    }
    WordErrorKinds kinds;
    std::size_t i = r.size(), j = h.size();
    while (i > 0 || j > 0) {
        if (i > 0 && j > 0 && at(i, j) == at(i - 1, j - 1) + (r[i - 1] == h[j - 1] ? 0 : 1)) {
            if (r[i - 1] != h[j - 1]) ++kinds.substitutions;
            --i, --j;
        } else if (i > 0 && at(i, j) == at(i - 1, j) + 1) {
            ++kinds.deletions;
            --i;
        } else {
            ++kinds.insertions;
            --j;
        }
    }
    return kinds;
}

// Errors (substitutions, insertions, deletions) of the best word alignment of `hypothesis`
// against `reference`.
inline std::size_t wordErrors(const std::string& reference, const std::string& hypothesis) {
    return wordErrorKinds(reference, hypothesis).total();
}

// Word errors and reference words summed over many utterances.
struct ErrorCount {
    std::size_t errors = 0;
    std::size_t words = 0;
    WordErrorKinds kinds;

    void add(const std::string& reference, const std::string& hypothesis) {
        const WordErrorKinds k = wordErrorKinds(reference, hypothesis);
        errors += k.total();
        kinds.substitutions += k.substitutions;
        kinds.insertions += k.insertions;
        kinds.deletions += k.deletions;
        words += scoredWords(reference).size();
    }
    double rate() const { return words ? double(errors) / double(words) : 0.0; }
};

}  // namespace quorvel::bench
