/*
 * Converts transcript segments and turns to and from JSON objects, strictly in both directions: a
 * value that can't be represented, or a missing or malformed required key, throws instead of being
 * replaced by a default. Each conversion builds a complete local value and moves it to the target
 * last, so a throw leaves the target as it was. SegmentLog's append() and readSegments() go
 * through the segment pair.
 */
#include "meetings/TranscriptSegment.h"

#include <cmath>

namespace quorvel {
namespace {

// JSON has no NaN or infinity, and nlohmann would write null in their place, which could not be
// read back as a number. The key serves only for the error text.
double finiteTime(double value, const char* key) {
    if (!std::isfinite(value))
        throw JSONEncodingError(std::string("The value of \"") + key + "\" is not a finite number.");
    return value;
}

Uuid requireUuid(const Json& json) {
    auto parsed = Uuid::parse(requireString(json, "id"));
    if (!parsed) throw JSONDecodingError("Expected a UUID for key \"id\".");
    return *parsed;
}

AudioSource requireSource(const Json& json) {
    std::string raw = requireString(json, "source");
    auto source = audioSourceFromRawValue(raw);
    if (!source) throw JSONDecodingError("Unknown audio source \"" + raw + "\".");
    return *source;
}

}  // namespace

// Checks come before `json` is touched: a throw from inside nlohmann's constructor would leak what
// was already assigned to it.
void to_json(Json& json, const TranscriptSegment& segment) {
    Json object = Json::object();
    object["end"] = finiteTime(segment.end, "end");
    object["id"] = segment.id.string();
    object["source"] = std::string(rawValue(segment.source));
    object["start"] = finiteTime(segment.start, "start");
    object["text"] = segment.text;
    json = std::move(object);
}

// Key order in the file doesn't matter, but with several bad keys the first one checked here is
// the one reported.
void from_json(const Json& json, TranscriptSegment& segment) {
    TranscriptSegment decoded;
    decoded.end = requireNumber(json, "end");
    decoded.id = requireUuid(json);
    decoded.source = requireSource(json);
    decoded.start = requireNumber(json, "start");
    decoded.text = requireString(json, "text");
    segment = std::move(decoded);
}

void to_json(Json& json, const TranscriptTurn& turn) {
    Json object = Json::object();
    // Left out when there is no cleaned text, so an empty string, which is written, stays distinct
    // from none.
    if (turn.cleanedText) object["cleanedText"] = *turn.cleanedText;
    object["end"] = finiteTime(turn.end, "end");
    object["id"] = turn.id.string();
    object["source"] = std::string(rawValue(turn.source));
    object["speaker"] = turn.speaker;
    object["start"] = finiteTime(turn.start, "start");
    object["text"] = turn.text;
    json = std::move(object);
}

void from_json(const Json& json, TranscriptTurn& turn) {
    TranscriptTurn decoded;
    // The one optional key: absent and null both decode to no value, while any other type but text
    // is an error. A value that isn't an object skips the lookup and is left to the required keys
    // below.
    auto cleaned = json.is_object() ? json.find("cleanedText") : json.end();
    if (cleaned != json.end() && !cleaned->is_null()) {
        if (!cleaned->is_string()) throw JSONDecodingError("Expected text for key \"cleanedText\".");
        decoded.cleanedText = cleaned->get<std::string>();
    }
    decoded.end = requireNumber(json, "end");
    decoded.id = requireUuid(json);
    decoded.source = requireSource(json);
    decoded.speaker = requireString(json, "speaker");
    decoded.start = requireNumber(json, "start");
    decoded.text = requireString(json, "text");
    turn = std::move(decoded);
}

}  // namespace quorvel
