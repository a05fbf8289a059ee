#pragma once

#include <string>

#include "audio/AudioSource.h"
#include "core/Json.h"
#include "core/Uuid.h"

namespace quorvel {

// One final recognition result of one source; one line of "segments.jsonl".
struct TranscriptSegment {
    Uuid id = Uuid::random();
    AudioSource source = AudioSource::microphone;
    double start = 0;  // seconds from the start of the recording, shared by both sources
    double end = 0;
    std::string text;

    bool operator==(const TranscriptSegment&) const = default;
};

// Consecutive speech of one speaker after processing; the elements of "turns.json".
struct TranscriptTurn {
    Uuid id = Uuid::random();
    std::string speaker;  // "Me", "Them" or "Speaker N"
    AudioSource source = AudioSource::microphone;
    double start = 0;
    double end = 0;
    std::string text;
    std::optional<std::string> cleanedText;

    bool operator==(const TranscriptTurn&) const = default;
};

// Encoding throws JSONEncodingError for a start or end that is not finite; decoding throws
// JSONDecodingError for a missing key, a wrong type, a malformed UUID or an unknown source.
void to_json(Json& json, const TranscriptSegment& segment);
void from_json(const Json& json, TranscriptSegment& segment);
void to_json(Json& json, const TranscriptTurn& turn);
void from_json(const Json& json, TranscriptTurn& turn);

}  // namespace quorvel
