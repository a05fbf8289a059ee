#pragma once

#include <string>

#include "meetings/TranscriptSegment.h"

namespace quorvel::testing {

inline TranscriptSegment mic(double start, double end, std::string text) {
    return {Uuid::random(), AudioSource::microphone, start, end, std::move(text)};
}
inline TranscriptSegment call(double start, double end, std::string text) {
    return {Uuid::random(), AudioSource::system, start, end, std::move(text)};
}

}  // namespace quorvel::testing
