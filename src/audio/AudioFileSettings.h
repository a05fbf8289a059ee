#pragma once

#include <cstdint>
#include <optional>

namespace quorvel {

enum class AudioFileFormatID : std::uint32_t { linearPCM, mpeg4AAC };

// The settings with which an audio file is written.
struct AudioFileSettings {
    AudioFileFormatID formatID = AudioFileFormatID::linearPCM;
    double sampleRate = 0;
    std::uint32_t channels = 0;
    std::optional<std::uint32_t> bitDepth;  // linear PCM only
    std::optional<bool> isFloat;            // linear PCM only
    std::optional<bool> isBigEndian;        // linear PCM only
    std::optional<std::uint32_t> bitRate;   // compressed only, bits per second

    bool operator==(const AudioFileSettings&) const = default;
};

// The recording file of a pipeline: 16-bit signed little-endian integers, 16 kHz, mono.
inline AudioFileSettings recordingSettings() {
    return {AudioFileFormatID::linearPCM, 16000.0, 1, 16, false, false, std::nullopt};
}

// Meeting audio after compression: AAC, 16 kHz, mono, 32,000 bits per second.
inline AudioFileSettings compressedSettings() {
    return {AudioFileFormatID::mpeg4AAC, 16000.0, 1, std::nullopt, std::nullopt, std::nullopt, 32000};
}

}  // namespace quorvel
