#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "audio/AudioFormat.h"

namespace quorvel {

// A block of PCM audio with a fixed capacity, owned by the buffer.
// Non-interleaved data is stored channel after channel, `frameCapacity` samples each.
class AudioBuffer {
public:
    AudioBuffer(AudioFormat format, std::uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Clamped to the capacity.
    void setFrameLength(std::uint32_t frames);

    // Samples of one channel of a float32 buffer, with the distance between consecutive
    // frames in `stride()`; nullptr when the buffer does not hold float samples.
    float* floatChannelData(std::uint32_t channel);
    const float* floatChannelData(std::uint32_t channel) const;
    std::int16_t* int16ChannelData(std::uint32_t channel);
    const std::int16_t* int16ChannelData(std::uint32_t channel) const;
    std::size_t stride() const { return format_.interleaved ? format_.channels : 1; }

    // The whole storage, for filling interleaved buffers in one copy.
    std::span<float> floatStorage() { return floats_; }
    std::span<std::int16_t> int16Storage() { return ints_; }

private:
    std::size_t channelOffset(std::uint32_t channel) const;

    AudioFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<float> floats_;
    std::vector<std::int16_t> ints_;
};

}  // namespace quorvel
