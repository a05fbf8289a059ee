#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace quorvel {

class AudioCompressionError : public std::runtime_error {
public:
    explicit AudioCompressionError(const std::string& message) : std::runtime_error(message) {}
};

// The frames of an open source file, interleaved 32-bit float.
class AudioFrameReader {
public:
    virtual ~AudioFrameReader() = default;
    virtual int sampleRate() const = 0;
    virtual int channels() const = 0;
    virtual std::int64_t lengthInFrames() const = 0;
    virtual std::int64_t framePosition() const = 0;
    // Up to `frames` frames into `interleaved`; 0 at the end. Throws on a read error.
    virtual std::size_t read(float* interleaved, std::size_t frames) = 0;
};

// The hidden file a compression writes before it takes the destination's name:
// "." + the destination's name without its extension + "-partial.m4a", in the destination's folder.
std::filesystem::path partialCompressionURL(const std::filesystem::path& destination);

// Writes an AAC copy (16 kHz, mono, 32 kbit/s, ".m4a") of `source` to the partial file, then renames it
// over `destination`. The source stays. On failure throws and cleans nothing up: the destination is as
// it was, and a partial file already made stays until the next attempt removes it.
void compressAudio(const std::filesystem::path& source, const std::filesystem::path& destination);
void compressAudio(AudioFrameReader& source, const std::filesystem::path& destination);

}  // namespace quorvel
