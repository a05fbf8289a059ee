#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "audio/AudioBuffer.h"

struct SpeexResamplerState_;

namespace quorvel {

// Converts buffers from one fixed format to another, mixing down to one channel when the
// output has one. Resampler history is kept between calls, so consecutive buffers convert as
// one continuous signal; the stream is never flushed. Not safe for use from two threads.
class BufferConverter {
public:
    // Nothing when no conversion between the two formats exists.
    static std::unique_ptr<BufferConverter> make(const AudioFormat& from, const AudioFormat& to);
    ~BufferConverter();
    BufferConverter(const BufferConverter&) = delete;
    BufferConverter& operator=(const BufferConverter&) = delete;

    const AudioFormat& inputFormat() const { return input_; }
    const AudioFormat& outputFormat() const { return output_; }

    // A new buffer in the output format, or nothing when the input is not in the input format
    // or no frames come out. The input is neither changed nor kept.
    std::optional<AudioBuffer> convert(const AudioBuffer& buffer);

    // ceiling(out rate / in rate × frames) + 32: room for what the resampler held back.
    static std::uint32_t outputCapacity(double inputRate, double outputRate, std::uint32_t frames);

private:
    BufferConverter(const AudioFormat& from, const AudioFormat& to);

    AudioFormat input_;
    AudioFormat output_;
    SpeexResamplerState_* resampler_ = nullptr;
    std::vector<float> planar_;     // input as float, one channel after the other
    std::vector<float> resampled_;  // resampler output, same layout
};

}  // namespace quorvel
