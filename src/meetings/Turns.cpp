#include "meetings/Turns.h"

#include <algorithm>
#include <chrono>

#include "core/Text.h"
#include "meetings/FormatElapsed.h"
#include "meetings/MeetingDateText.h"

namespace quorvel {
namespace {

constexpr double kNearestSpan = 1.5;
constexpr double kMergeGap = 3.0;
constexpr std::size_t kMaxTurnLength = 800;

std::string speakerOf(const TranscriptSegment& segment, const std::optional<std::vector<SpeakerSpan>>& spans) {
    if (segment.source == AudioSource::microphone) return "Me";
    if (!spans || spans->empty()) return "Them";
    const SpeakerSpan* best = nullptr;
    double bestOverlap = 0.0;
    for (const SpeakerSpan& span : *spans) {
        double overlap = std::min(span.end, segment.end) - std::max(span.start, segment.start);
        if (overlap > 0.0 && (!best || overlap > bestOverlap)) {
            best = &span;
            bestOverlap = overlap;
        }
    }
    if (best) return best->speaker;
    const SpeakerSpan* nearest = nullptr;
    double nearestDistance = 0.0;
    for (const SpeakerSpan& span : *spans) {
        double distance = std::max({span.start - segment.end, segment.start - span.end, 0.0});
        if (!nearest || distance < nearestDistance) {
            nearest = &span;
            nearestDistance = distance;
        }
    }
    return nearestDistance <= kNearestSpan ? nearest->speaker : "Them";
}

}  // namespace

std::vector<TranscriptTurn> buildTurns(const std::vector<TranscriptSegment>& segments,
                                       const std::optional<std::vector<SpeakerSpan>>& spans) {
    std::vector<TranscriptSegment> sorted = segments;
    std::stable_sort(sorted.begin(), sorted.end(), [](const TranscriptSegment& a, const TranscriptSegment& b) {
        if (a.start != b.start) return a.start < b.start;
        return a.source == AudioSource::microphone && b.source != AudioSource::microphone;
    });
    std::vector<TranscriptTurn> turns;
    for (const TranscriptSegment& segment : sorted) {
        std::string speaker = speakerOf(segment, spans);
        if (!turns.empty()) {
            TranscriptTurn& last = turns.back();
            if (last.speaker == speaker && segment.start - last.end <= kMergeGap &&
                text::graphemeCount(last.text) + 1 + text::graphemeCount(segment.text) <= kMaxTurnLength) {
                last.text += ' ';
                last.text += segment.text;
                last.end = std::max(last.end, segment.end);
                continue;
            }
        }
        TranscriptTurn turn;
        turn.speaker = speaker;
        turn.source = segment.source;
        turn.start = segment.start;
        turn.end = segment.end;
        turn.text = segment.text;
        turns.push_back(std::move(turn));
    }
    return turns;
}

std::string transcriptMarkdown(const Meeting& meeting, const std::vector<TranscriptTurn>& turns) {
    std::vector<std::string> lines;
    lines.push_back("# Meeting \u2013 " + meetingDateText(meeting.startedAt));
    lines.emplace_back();
    std::string info;
    if (meeting.endedAt) {
        double seconds = std::chrono::duration<double>(*meeting.endedAt - meeting.startedAt).count();
        info = "Duration " + formatElapsed(seconds) + " \u00B7 ";
    }
    info += "Language " + meeting.localeIdentifier;
    lines.push_back(info);
    lines.emplace_back();
    for (const TranscriptTurn& turn : turns) {
        lines.push_back("**" + turn.speaker + "** (" + formatElapsed(turn.start) +
                        "): " + (turn.cleanedText ? *turn.cleanedText : turn.text));
        lines.emplace_back();
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace quorvel
