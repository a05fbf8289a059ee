/*
 * Drops microphone segments whose words largely repeat the call audio around the same time.
 * wordSet() reduces a text to distinct words, matchingWords() finds the overlap while
 * isNearMatch() tolerates one-character differences, and isEcho() turns that overlap into a
 * verdict. removeEchoes() applies the verdict to a whole list, filterShownSegments() to a list
 * growing by one segment. No state survives a call.
 */
#include "meetings/EchoFilter.h"

#include "core/Text.h"

namespace quorvel {
namespace {

constexpr std::size_t kMinimumWords = 3;
constexpr double kWindow = 2.0;
constexpr double kMatchShare = 0.7;
constexpr std::size_t kNearMatchLength = 5;

// Widens the segment by 2 s on both sides, bounds included: a candidate ending at 12.0 is still
// near a segment starting at 14.0.
bool isNear(const TranscriptSegment& candidate, const TranscriptSegment& segment) {
    return candidate.start <= segment.end + kWindow && candidate.end >= segment.start - kWindow;
}

std::vector<TranscriptSegment> systemSegmentsOf(const std::vector<TranscriptSegment>& segments) {
    std::vector<TranscriptSegment> system;
    for (const TranscriptSegment& s : segments)
        if (s.source == AudioSource::system) system.push_back(s);
    return system;
}

}  // namespace

WordSet wordSet(std::string_view text) {
    WordSet words;
    for (std::string& word : text::alphanumericWords(text::toLower(text))) words.insert(std::move(word));
    return words;
}

bool isNearMatch(std::string_view a, std::string_view b) {
    std::vector<std::string> first = text::graphemes(a);
    std::vector<std::string> second = text::graphemes(b);
    if (first.size() < kNearMatchLength || second.size() < kNearMatchLength) return false;
    const bool firstIsShorter = first.size() <= second.size();
    const std::vector<std::string>& shorter = firstIsShorter ? first : second;
    const std::vector<std::string>& longer = firstIsShorter ? second : first;
    if (longer.size() - shorter.size() > 1) return false;
    for (std::size_t i = 0; i < shorter.size(); ++i) {
        if (shorter[i] == longer[i]) continue;
        // "hello"/"hallo" differ at index 1, so both skip it and "llo" is compared with "llo".
        // "color"/"colour" differ at index 4, where only the longer word skips, leaving "r"
        // against "r". Both remainders have equal length, which this form of std::equal needs.
        std::size_t skip = longer.size() == shorter.size() ? 1 : 0;  // substitution, else insertion in `longer`
        return std::equal(shorter.begin() + static_cast<std::ptrdiff_t>(i + skip), shorter.end(),
                          longer.begin() + static_cast<std::ptrdiff_t>(i + 1));
    }
    return true;
}

WordSet matchingWords(const WordSet& words, const WordSet& among) {
    WordSet found;
    for (const std::string& word : words) {
        if (among.contains(word)) {
            found.insert(word);
            continue;
        }
        // The slower scan runs just for words without an exact hit. A word is inserted at most
        // once, so the result never outgrows `words`.
        for (const std::string& other : among) {
            if (isNearMatch(word, other)) {
                found.insert(word);
                break;
            }
        }
    }
    return found;
}

bool isEcho(const TranscriptSegment& segment, const std::vector<TranscriptSegment>& systemSegments) {
    if (segment.source != AudioSource::microphone) return false;
    WordSet words = wordSet(segment.text);
    if (words.size() < kMinimumWords) return false;
    // Nearby call segments are pooled before matching, so an echo spread over several of them
    // still counts.
    std::string nearText;
    bool anyNear = false;
    for (const TranscriptSegment& c : systemSegments) {
        if (!isNear(c, segment)) continue;
        if (anyNear) nearText += ' ';
        nearText += c.text;
        anyNear = true;
    }
    if (!anyNear) return false;
    WordSet matched = matchingWords(words, wordSet(nearText));
    // Three words need all three matches (2/3 is below 0.7); four words need three. The minimum
    // word count also rules out division by zero.
    return static_cast<double>(matched.size()) / static_cast<double>(words.size()) >= kMatchShare;
}

std::vector<TranscriptSegment> removeEchoes(const std::vector<TranscriptSegment>& segments) {
    std::vector<TranscriptSegment> system = systemSegmentsOf(segments);
    std::vector<TranscriptSegment> kept;
    for (const TranscriptSegment& s : segments)
        if (!isEcho(s, system)) kept.push_back(s);
    return kept;
}

std::vector<TranscriptSegment> filterShownSegments(const TranscriptSegment& added,
                                                   const std::vector<TranscriptSegment>& shown,
                                                   const std::vector<TranscriptSegment>& all) {
    std::vector<TranscriptSegment> system = systemSegmentsOf(all);
    std::vector<TranscriptSegment> result;
    // Segments already shown are judged again, because the call audio they echo may arrive after
    // them. Those far from `added` stay without a check.
    auto consider = [&](const TranscriptSegment& candidate) {
        if (!(isNear(candidate, added) && isEcho(candidate, system))) result.push_back(candidate);
    };
    for (const TranscriptSegment& s : shown) consider(s);
    consider(added);
    return result;
}

}  // namespace quorvel
