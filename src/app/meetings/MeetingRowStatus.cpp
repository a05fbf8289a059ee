/*
 * Picks a row's status by the first match, so the order of the tests is the priority: an
 * interrupted meeting being processed again shows its progress text.
 */
#include "app/meetings/MeetingRowStatus.h"

#include <chrono>

#include "meetings/FormatElapsed.h"

namespace quorvel {

MeetingRowStatus meetingRowStatus(const Meeting& meeting, bool isLive, const std::optional<std::string>& progress) {
    using Kind = MeetingRowStatus::Kind;
    if (isLive) return {Kind::recording, "Recording"};
    if (progress) return {Kind::progress, *progress};
    if (meeting.status == Meeting::Status::interrupted) return {Kind::interrupted, "Interrupted"};
    if (meeting.endedAt) {
        double seconds = std::chrono::duration<double>(*meeting.endedAt - meeting.startedAt).count();
        return {Kind::duration, formatElapsed(seconds)};
    }
    // Not live, not in progress, not interrupted and without an end: no second line.
    return {};
}

}  // namespace quorvel
