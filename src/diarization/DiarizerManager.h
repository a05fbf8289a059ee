#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "diarization/DiarizerConfig.h"

namespace quorvel::diarization {

// One stretch of a single speaker, in seconds from the start of the file.
struct DiarizedSegment {
    std::string speakerId;  // "S0", "S1" ...: the same text for the same voice within one result
    float start = 0.0f;
    float end = 0.0f;
    bool operator==(const DiarizedSegment&) const = default;
};

struct DiarizationResult {
    std::vector<DiarizedSegment> segments;  // in time order
};

// The offline speaker-diarization engine: classic signal processing, no trained models.
//   decode → MFCC → energy VAD → 1.5 s window embeddings → average-linkage clustering (over-split)
//   → BIC merging → Gaussian re-segmentation → speaker runs.
// One speaker label per frame: overlapping speech goes to one of the speakers.
class DiarizerManager {
public:
    explicit DiarizerManager(DiarizerConfig config = DiarizerConfig{});

    // There is nothing to download; this checks the configuration. Throws DiarizationError.
    void prepareModels();
    // Throws DiarizationError when the file can't be read. Silence gives no segments.
    DiarizationResult process(const std::filesystem::path& audio) const;

private:
    DiarizerConfig config_;
    bool prepared_ = false;
};

}  // namespace quorvel::diarization
