#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/async/Task.h"

namespace quorvel {

// One span of speaker identification, in seconds from the start of the call-audio file.
struct SpeakerSpan {
    std::string speaker;  // the engine's id; "Speaker N" after nameSpeakers
    double start = 0;
    double end = 0;
    bool operator==(const SpeakerSpan&) const = default;
};

// Runs the offline diarization engine on the call-audio file on the worker pool (a fresh engine with its
// default configuration each time). Throws the engine's error unchanged.
Task<std::vector<SpeakerSpan>> diarize(std::filesystem::path audio);

// Sorted by start (stable), each engine id replaced by "Speaker 1", "Speaker 2" ... in order of first appearance.
std::vector<SpeakerSpan> nameSpeakers(std::vector<SpeakerSpan> spans);

}  // namespace quorvel
