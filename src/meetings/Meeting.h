#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.h"

namespace quorvel {

// One recorded meeting, stored as "meeting.json" in the folder named by its id.
struct Meeting {
    enum class Status { recording, processing, ready, interrupted };

    std::string id;  // the folder name, made from the local start time
    Date startedAt;
    std::optional<Date> endedAt;
    std::string localeIdentifier;  // BCP 47, e.g. "en-US"
    Status status = Status::recording;
    std::vector<std::string> processingNotes;
    std::optional<std::string> briefing;

    bool operator==(const Meeting&) const = default;
};

std::string_view rawValue(Meeting::Status status);
std::optional<Meeting::Status> meetingStatusFromRawValue(std::string_view raw);

// JSON coding: absent optionals are left out; on reading, missing or null means absent. Decoding throws
// JSONDecodingError for a missing required key, a wrong type, a bad date or an unknown status.
void to_json(Json& json, const Meeting& meeting);
void from_json(const Json& json, Meeting& meeting);

}  // namespace quorvel
