#pragma once

#include <optional>
#include <string>
#include <vector>

#include "meetings/Meeting.h"
#include "meetings/TranscriptSegment.h"

namespace quorvel {

class MeetingStore;

// What the meeting page reads from a meeting's folder.
struct MeetingFiles {
    std::optional<std::vector<TranscriptTurn>> turns;  // none: "turns.json" missing or undecodable
    std::optional<std::string> summary;                // none: "summary.md" missing or not UTF-8
    std::vector<TranscriptSegment> rawSegments;        // read only when there are no turns
};

// Reads "turns.json", "summary.md" and, without turns, "segments.jsonl". Never throws: whatever can't be
// read is absent.
MeetingFiles loadMeetingFiles(const MeetingStore& store, const std::string& id);

// Duration · language · speakers, the pieces that apply joined by " · ".
std::string meetingSubtitle(const Meeting& meeting, const std::optional<std::vector<TranscriptTurn>>& turns);

// The text "Copy Transcript" puts on the clipboard: the "transcript.md" text when there are turns (also
// none), else one "Me: …"/"Them: …" line per raw segment.
std::string meetingTranscriptText(const Meeting& meeting, const MeetingFiles& files);

// The name of a BCP 47 language in the user's language, or the identifier when there is none.
std::string languageDisplayName(const std::string& identifier);

}  // namespace quorvel
