#include "audio/AudioBuffer.h"

#include <algorithm>
#include <cstdio>

namespace quorvel {

std::string AudioFormat::description() const {
    char text[96];
    std::snprintf(text, sizeof text, "%.0f Hz, %u ch, %s, %s", sampleRate, channels,
                  sampleType == SampleType::float32 ? "float32" : "int16",
                  interleaved ? "interleaved" : "non-interleaved");
    return text;
}

const AudioFormat& analysisFormat() {
    static const AudioFormat format{SampleType::float32, 16000.0, 1, false};
    return format;
}

AudioBuffer::AudioBuffer(AudioFormat format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    const std::size_t samples = std::size_t(frameCapacity) * format.channels;
    if (format.sampleType == SampleType::float32) floats_.assign(samples, 0.0f);
    else ints_.assign(samples, 0);
}

void AudioBuffer::setFrameLength(std::uint32_t frames) { frameLength_ = std::min(frames, frameCapacity_); }

std::size_t AudioBuffer::channelOffset(std::uint32_t channel) const {
    return format_.interleaved ? channel : std::size_t(channel) * frameCapacity_;
}

float* AudioBuffer::floatChannelData(std::uint32_t channel) {
    if (floats_.empty() || channel >= format_.channels) return nullptr;
    return floats_.data() + channelOffset(channel);
}

const float* AudioBuffer::floatChannelData(std::uint32_t channel) const {
    return const_cast<AudioBuffer*>(this)->floatChannelData(channel);
}

std::int16_t* AudioBuffer::int16ChannelData(std::uint32_t channel) {
    if (ints_.empty() || channel >= format_.channels) return nullptr;
    return ints_.data() + channelOffset(channel);
}

const std::int16_t* AudioBuffer::int16ChannelData(std::uint32_t channel) const {
    return const_cast<AudioBuffer*>(this)->int16ChannelData(channel);
}

}  // namespace quorvel
