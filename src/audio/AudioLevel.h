#pragma once

#include "audio/AudioBuffer.h"

namespace quorvel {

// RMS level in dB relative to full scale of the first channel of a float buffer; minus
// infinity when there is nothing to measure (no float data, no frames, digital silence).
float audioLevel(const AudioBuffer& buffer);

// A level shown on a 0…1 meter: -50 dB and below empty, 0 dB full, linear in between.
float meterValue(float level);

// The meter of a pipeline: jumps up at once, falls by 0.8 per processed buffer, and the
// loudest level in dB seen since the start.
struct LevelMeter {
    float currentLevel = 0;
    float loudest;

    LevelMeter();
    void update(float level);
};

}  // namespace quorvel
