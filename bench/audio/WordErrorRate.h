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

// Errors (substitutions, insertions, deletions) of the best word alignment of `hypothesis`
// against `reference`.
inline std::size_t wordErrors(const std::string& reference, const std::string& hypothesis) {
    const auto r = scoredWords(reference), h = scoredWords(hypothesis);
    std::vector<std::size_t> row(h.size() + 1);
    for (std::size_t j = 0; j <= h.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= r.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= h.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (r[i - 1] == h[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[h.size()];
}

// Word errors and reference words summed over many utterances.
struct ErrorCount {
    std::size_t errors = 0;
    std::size_t words = 0;

    void add(const std::string& reference, const std::string& hypothesis) {
        errors += wordErrors(reference, hypothesis);
        words += scoredWords(reference).size();
    }
    double rate() const { return words ? double(errors) / double(words) : 0.0; }
};

}  // namespace quorvel::bench
