#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>

#include "audio/AudioBuffer.h"

namespace quorvel::testing {

// A buffer of `frames` frames whose sample (frame, channel) is `sample(frame, channel)`.
inline AudioBuffer makeBuffer(const AudioFormat& format, std::uint32_t frames,
                              const std::function<float(std::size_t, std::uint32_t)>& sample) {
    AudioBuffer buffer(format, frames);
    buffer.setFrameLength(frames);
    for (std::uint32_t ch = 0; ch < format.channels; ++ch)
        for (std::size_t i = 0; i < frames; ++i) {
            const float value = sample(i, ch);
            if (format.sampleType == SampleType::float32) buffer.floatChannelData(ch)[i * buffer.stride()] = value;
            else buffer.int16ChannelData(ch)[i * buffer.stride()] = std::int16_t(std::lrint(value * 32767.0f));
        }
    return buffer;
}

inline AudioBuffer constantBuffer(const AudioFormat& format, std::uint32_t frames, float value) {
    return makeBuffer(format, frames, [value](std::size_t, std::uint32_t) { return value; });
}

// The wall-clock time of `frames` analysis frames, a hair late so truncation lands on `frames`.
inline std::chrono::nanoseconds framesToTime(std::int64_t frames) {
    return std::chrono::nanoseconds(frames * 62500 + 10);
}

inline AudioFormat deviceFormat(double rate, std::uint32_t channels, bool interleaved = true) {
    return AudioFormat{SampleType::float32, rate, channels, interleaved};
}

}  // namespace quorvel::testing
