#pragma once

#include <optional>
#include <string>
#include <vector>

#include "meetings/Meeting.h"
#include "meetings/SpeakerIdentification.h"
#include "meetings/TranscriptSegment.h"

namespace quorvel {

// Segments in time order (microphone first on equal starts) merged into speaker turns: the microphone is
// "Me"; call audio takes the span that overlaps it most, else the nearest within 1.5 s, else "Them".
// A segment joins the last turn when the speaker is the same, the gap at most 3 s and the joined text
// at most 800 characters.
std::vector<TranscriptTurn> buildTurns(const std::vector<TranscriptSegment>& segments,
                                       const std::optional<std::vector<SpeakerSpan>>& spans);

// The text of "transcript.md".
std::string transcriptMarkdown(const Meeting& meeting, const std::vector<TranscriptTurn>& turns);

}  // namespace quorvel
