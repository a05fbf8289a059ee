#pragma once

#include <optional>
#include <string>

#include "meetings/Meeting.h"

namespace quorvel {

// The second line of a meeting's row in the list: the first case that applies.
struct MeetingRowStatus {
    enum class Kind { none, recording, progress, interrupted, duration };
    Kind kind = Kind::none;
    std::string text;
    bool operator==(const MeetingRowStatus&) const = default;
};

MeetingRowStatus meetingRowStatus(const Meeting& meeting, bool isLive, const std::optional<std::string>& progress);

}  // namespace quorvel
