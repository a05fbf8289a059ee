#pragma once

#include <cstdint>
#include <vector>

#include "diarization/DiarizerConfig.h"

namespace quorvel::diarization {

// Marks each frame as speech (1) or not (0) from its energy, relative to the recording's own
// noise floor and peak, then fills short pauses and drops short bursts.
std::vector<std::uint8_t> detectSpeech(const std::vector<float>& energyDb, const DiarizerConfig& config);

}  // namespace quorvel::diarization
