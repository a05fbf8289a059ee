#include "audio/BufferConverter.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace quorvel {
namespace {

// Speex's default quality: about 40 frames of latency at 48 → 16 kHz and cheap enough for two
// sources on the capture threads.
constexpr int kResamplerQuality = 5;
constexpr double kMaxRate = 1'000'000;

bool usableRate(double rate) { return std::isfinite(rate) && rate >= 1 && rate <= kMaxRate; }

float sampleAt(const AudioBuffer& buffer, std::uint32_t channel, std::size_t frame) {
    const std::size_t index = frame * buffer.stride();
    if (buffer.format().sampleType == SampleType::float32) return buffer.floatChannelData(channel)[index];
    return float(buffer.int16ChannelData(channel)[index]) / 32768.0f;
}

std::int16_t toInt16(float sample) {
    if (!(sample == sample)) return 0;  // NaN
    const float clamped = std::clamp(sample, -1.0f, 1.0f);
    return std::int16_t(std::lrint(clamped * 32767.0f));
}

}  // namespace

std::uint32_t BufferConverter::outputCapacity(double inputRate, double outputRate, std::uint32_t frames) {
    const double capacity = std::ceil(outputRate / inputRate * double(frames)) + 32.0;
    if (!(capacity <= double(std::numeric_limits<std::uint32_t>::max()))) std::abort();
    return std::uint32_t(capacity);
}

std::unique_ptr<BufferConverter> BufferConverter::make(const AudioFormat& from, const AudioFormat& to) {
    if (!from.isValid() || !to.isValid() || !usableRate(from.sampleRate) || !usableRate(to.sampleRate)) return nullptr;
    if (to.channels != 1 && to.channels != from.channels) return nullptr;
    std::unique_ptr<BufferConverter> converter(new BufferConverter(from, to));
    const auto inRate = spx_uint32_t(std::lround(from.sampleRate));
    const auto outRate = spx_uint32_t(std::lround(to.sampleRate));
    if (inRate != outRate) {
        int error = 0;
        converter->resampler_ = speex_resampler_init(to.channels, inRate, outRate, kResamplerQuality, &error);
        if (converter->resampler_ == nullptr || error != RESAMPLER_ERR_SUCCESS) return nullptr;
    }
    return converter;
}

BufferConverter::BufferConverter(const AudioFormat& from, const AudioFormat& to) : input_(from), output_(to) {}

BufferConverter::~BufferConverter() {
    if (resampler_ != nullptr) speex_resampler_destroy(resampler_);
}

std::optional<AudioBuffer> BufferConverter::convert(const AudioBuffer& buffer) {
    if (buffer.format() != input_) return std::nullopt;
    const std::uint32_t frames = buffer.frameLength();
    if (frames == 0) return std::nullopt;
    const std::uint32_t outChannels = output_.channels;

    // Mix down (the mean of the channels) or copy, into planar float.
    planar_.assign(std::size_t(frames) * outChannels, 0.0f);
    if (outChannels == 1 && input_.channels > 1) {
        const float scale = 1.0f / float(input_.channels);
        for (std::uint32_t ch = 0; ch < input_.channels; ++ch)
            for (std::size_t i = 0; i < frames; ++i) planar_[i] += sampleAt(buffer, ch, i) * scale;
    } else {
        for (std::uint32_t ch = 0; ch < outChannels; ++ch)
            for (std::size_t i = 0; i < frames; ++i) planar_[ch * frames + i] = sampleAt(buffer, ch, i);
    }

    const std::uint32_t capacity = outputCapacity(input_.sampleRate, output_.sampleRate, frames);
    std::uint32_t produced = frames;
    const float* source = planar_.data();
    std::size_t sourceStride = frames;
    if (resampler_ != nullptr) {
        resampled_.assign(std::size_t(capacity) * outChannels, 0.0f);
        produced = capacity;
        for (std::uint32_t ch = 0; ch < outChannels; ++ch) {
            spx_uint32_t inLength = frames;
            spx_uint32_t outLength = capacity;
            if (speex_resampler_process_float(resampler_, ch, planar_.data() + std::size_t(ch) * frames, &inLength,
                                              resampled_.data() + std::size_t(ch) * capacity,
                                              &outLength) != RESAMPLER_ERR_SUCCESS)
                return std::nullopt;
            produced = std::min<std::uint32_t>(produced, outLength);
        }
        source = resampled_.data();
        sourceStride = capacity;
    }
    if (produced == 0) return std::nullopt;

    AudioBuffer out(output_, capacity);
    out.setFrameLength(produced);
    for (std::uint32_t ch = 0; ch < outChannels; ++ch) {
        const float* from = source + ch * sourceStride;
        const std::size_t step = out.stride();
        if (output_.sampleType == SampleType::float32) {
            float* to = out.floatChannelData(ch);
            for (std::size_t i = 0; i < produced; ++i) to[i * step] = from[i];
        } else {
            std::int16_t* to = out.int16ChannelData(ch);
            for (std::size_t i = 0; i < produced; ++i) to[i * step] = toInt16(from[i]);
        }
    }
    return out;
}

}  // namespace quorvel
