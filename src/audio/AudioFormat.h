#pragma once

#include <cstdint>
#include <string>

namespace quorvel {

enum class SampleType : std::uint8_t { float32, int16 };

// The shape of PCM audio: sample type, rate, channel count and channel layout.
struct AudioFormat {
    SampleType sampleType = SampleType::float32;
    double sampleRate = 0;
    std::uint32_t channels = 0;
    bool interleaved = false;

    bool operator==(const AudioFormat&) const = default;

    bool isValid() const { return sampleRate > 0 && channels > 0; }
    std::size_t bytesPerSample() const { return sampleType == SampleType::float32 ? 4 : 2; }
    // For example "48000 Hz, 2 ch, float32, interleaved".
    std::string description() const;
};

// The one format every captured buffer is brought into: 32-bit float, 16 kHz, mono,
// non-interleaved. 16,000 frames are one second everywhere in the system.
const AudioFormat& analysisFormat();

inline constexpr std::int64_t kAnalysisFramesPerSecond = 16000;

}  // namespace quorvel
