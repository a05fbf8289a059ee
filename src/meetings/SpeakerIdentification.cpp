/*
 * Turns a call-audio file into speaker spans in two separate steps. diarize() runs the engine
 * through onBackground() and returns spans with the engine's own ids; nameSpeakers() then sorts
 * them and swaps the ids for readable labels.
 */
#include "meetings/SpeakerIdentification.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/Logger.h"
#include "diarization/DiarizerManager.h"

namespace quorvel {
namespace {

const Logger& diarizerLog() {
    static const Logger log("Diarizer");
    return log;
}

// The models must be prepared before process() runs. The spans are copied into our own type
// because the manager ends with this call.
std::vector<SpeakerSpan> runEngine(const std::filesystem::path& audio) {
    diarization::DiarizerManager manager{diarization::DiarizerConfig{}};
    manager.prepareModels();
    std::vector<SpeakerSpan> spans;
    for (const diarization::DiarizedSegment& segment : manager.process(audio).segments)
        spans.push_back({segment.speakerId, segment.start, segment.end});
    return spans;
}

}  // namespace

Task<std::vector<SpeakerSpan>> diarize(std::filesystem::path audio) {
    // Named, not temporaries in the co_await expression: GCC 12 destroys such temporaries twice when
    // the awaited work throws.
    auto job = [audio] { return runEngine(audio); };
    auto work = onBackground(std::move(job));
    std::vector<SpeakerSpan> spans = co_await work;
    // The set serves only to count distinct speakers for the log line.
    std::set<std::string> speakers;
    for (const SpeakerSpan& span : spans) speakers.insert(span.speaker);
    diarizerLog().info("Diarized %ld spans, %ld speakers", static_cast<long>(spans.size()),
                       static_cast<long>(speakers.size()));
    co_return spans;
}

std::vector<SpeakerSpan> nameSpeakers(std::vector<SpeakerSpan> spans) {
    std::stable_sort(spans.begin(), spans.end(),
                     [](const SpeakerSpan& a, const SpeakerSpan& b) { return a.start < b.start; });
    std::map<std::string, std::string> labels;
    for (SpeakerSpan& span : spans) {
        auto [it, isNew] = labels.try_emplace(span.speaker);
        // The new entry is already counted in size(), so numbering starts at 1. Ids "7", "3", "7"
        // in start order become "Speaker 1", "Speaker 2", "Speaker 1".
        if (isNew) it->second = "Speaker " + std::to_string(labels.size());
        span.speaker = it->second;
    }
    return spans;
}

}  // namespace quorvel
