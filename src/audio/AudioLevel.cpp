#include "audio/AudioLevel.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvel {

float audioLevel(const AudioBuffer& buffer) {
    const float* samples = buffer.floatChannelData(0);
    const std::uint32_t frames = buffer.frameLength();
    if (samples == nullptr || frames == 0) return -std::numeric_limits<float>::infinity();
    const std::size_t stride = buffer.stride();
    float sum = 0;
    for (std::size_t i = 0; i < frames; ++i) sum += samples[i * stride] * samples[i * stride];
    const float rms = std::sqrt(sum / float(frames));
    return 20.0f * std::log10(rms);
}

float meterValue(float level) {
    if (!(level > -50.0f)) return 0.0f;
    return std::min((level + 50.0f) / 50.0f, 1.0f);
}

LevelMeter::LevelMeter() : loudest(-std::numeric_limits<float>::infinity()) {}

void LevelMeter::update(float level) {
    currentLevel = std::max(meterValue(level), 0.8f * currentLevel);
    if (level > loudest) loudest = level;
}

}  // namespace quorvel
