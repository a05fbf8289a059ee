#include "meetings/Meeting.h"

#include <array>

namespace quorvel {
namespace {

constexpr std::array<std::pair<Meeting::Status, std::string_view>, 4> kStatuses{{
    {Meeting::Status::recording, "recording"},
    {Meeting::Status::processing, "processing"},
    {Meeting::Status::ready, "ready"},
    {Meeting::Status::interrupted, "interrupted"},
}};

std::optional<std::string> optionalString(const Json& json, std::string_view key) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw JSONDecodingError("Expected text for key \"" + std::string(key) + "\".");
    return it->get<std::string>();
}

}  // namespace

std::string_view rawValue(Meeting::Status status) {
    for (auto [value, raw] : kStatuses)
        if (value == status) return raw;
    return "recording";
}

std::optional<Meeting::Status> meetingStatusFromRawValue(std::string_view raw) {
    for (auto [value, name] : kStatuses)
        if (name == raw) return value;
    return std::nullopt;
}

void to_json(Json& json, const Meeting& meeting) {
    json = Json::object();
    if (meeting.briefing) json["briefing"] = *meeting.briefing;
    if (meeting.endedAt) json["endedAt"] = formatISO8601(*meeting.endedAt);
    json["id"] = meeting.id;
    json["localeIdentifier"] = meeting.localeIdentifier;
    json["processingNotes"] = meeting.processingNotes;
    json["startedAt"] = formatISO8601(meeting.startedAt);
    json["status"] = std::string(rawValue(meeting.status));
}

void from_json(const Json& json, Meeting& meeting) {
    Meeting decoded;
    decoded.id = requireString(json, "id");
    decoded.startedAt = requireDate(json, "startedAt");
    decoded.endedAt = optionalDate(json, "endedAt");
    decoded.localeIdentifier = requireString(json, "localeIdentifier");
    std::string status = requireString(json, "status");
    auto parsed = meetingStatusFromRawValue(status);
    if (!parsed) throw JSONDecodingError("Unknown meeting status \"" + status + "\".");
    decoded.status = *parsed;
    const Json& notes = requireField(json, "processingNotes");
    if (!notes.is_array()) throw JSONDecodingError("Expected a list for key \"processingNotes\".");
    for (const Json& note : notes) {
        if (!note.is_string()) throw JSONDecodingError("Expected text in \"processingNotes\".");
        decoded.processingNotes.push_back(note.get<std::string>());
    }
    decoded.briefing = optionalString(json, "briefing");
    meeting = std::move(decoded);
}

}  // namespace quorvel
