#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "meetings/TranscriptSegment.h"

namespace quorvel {

// Microphone segments that repeat what the call audio said (loudspeaker echo), recognised by their
// words and timing against the call-audio segments. Pure functions.

using WordSet = std::unordered_set<std::string>;

// The distinct lower-cased letter-or-number words of a text.
WordSet wordSet(std::string_view text);
// Both words at least 5 characters, and one substitution, insertion or removal apart (or equal).
bool isNearMatch(std::string_view a, std::string_view b);
// The words of `words` found in `among`, exactly or by a near match.
WordSet matchingWords(const WordSet& words, const WordSet& among);
// A microphone segment of at least 3 distinct words, 70 % of which occur in the call audio within 2 s.
bool isEcho(const TranscriptSegment& segment, const std::vector<TranscriptSegment>& systemSegments);
// All segments without the microphone echoes, order kept.
std::vector<TranscriptSegment> removeEchoes(const std::vector<TranscriptSegment>& segments);
// The live list: `shown` plus `added`, minus microphone segments within 2 s of `added` that are echoes
// of the call audio among `all` (which already holds `added`).
std::vector<TranscriptSegment> filterShownSegments(const TranscriptSegment& added,
                                                   const std::vector<TranscriptSegment>& shown,
                                                   const std::vector<TranscriptSegment>& all);

}  // namespace quorvel
