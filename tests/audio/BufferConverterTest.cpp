#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/AudioLevel.h"
#include "audio/AudioSource.h"
#include "audio/BufferConverter.h"
#include "AudioTestSupport.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

float sine(double frequency, double rate, std::size_t frame) {
    return float(0.5 * std::sin(2 * std::numbers::pi * frequency * double(frame) / rate));
}

}  // namespace

TEST(BufferConverter, DeviceBufferBecomesAnalysisFormatWithTheChannelsMixedDown) {
    const AudioFormat stereo = deviceFormat(48000, 2);
    auto converter = BufferConverter::make(stereo, analysisFormat());
    ASSERT_TRUE(converter);
    EXPECT_EQ(BufferConverter::outputCapacity(48000, 16000, 4096), 1398u);

    // Opposite channels cancel out; a second buffer of equal channels comes through at 0.4.
    auto cancelled = converter->convert(
        makeBuffer(stereo, 4096, [](std::size_t, std::uint32_t ch) { return ch == 0 ? 0.4f : -0.4f; }));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->format(), analysisFormat());
    EXPECT_EQ(cancelled->frameCapacity(), 1398u);
    EXPECT_NEAR(double(cancelled->frameLength()), 1365.0, 2.0);
    for (std::size_t i = 0; i < cancelled->frameLength(); ++i) ASSERT_NEAR(cancelled->floatChannelData(0)[i], 0, 1e-6);

    std::uint64_t total = cancelled->frameLength();
    for (int round = 0; round < 3; ++round) {
        auto out = converter->convert(constantBuffer(stereo, 4096, 0.4f));
        ASSERT_TRUE(out);
        total += out->frameLength();
        if (round > 0) {  // past the resampler's ramp
            for (std::size_t i = 0; i < out->frameLength(); ++i) ASSERT_NEAR(out->floatChannelData(0)[i], 0.4, 0.01);
        }
    }
    // What the resampler holds back is its latency, not lost audio.
    EXPECT_NEAR(double(total), 4 * 4096 / 3.0, 64);
}

TEST(BufferConverter, ConsecutiveBuffersConvertAsOneSignal) {
    const AudioFormat mono44 = deviceFormat(44100, 1, false);
    auto converter = BufferConverter::make(mono44, analysisFormat());
    ASSERT_TRUE(converter);
    std::vector<float> out;
    std::size_t frame = 0;
    for (int block = 0; block < 20; ++block) {
        auto buffer =
            makeBuffer(mono44, 1000, [&](std::size_t i, std::uint32_t) { return sine(300, 44100, frame + i); });
        frame += 1000;
        if (auto converted = converter->convert(buffer))
            out.insert(out.end(), converted->floatChannelData(0),
                       converted->floatChannelData(0) + converted->frameLength());
    }
    // A 300 Hz sine at 16 kHz moves at most 2π·300/16000·0.5 ≈ 0.059 per sample; a seam
    // between buffers (dropped or repeated history) would jump further.
    for (std::size_t i = 200; i + 1 < out.size(); ++i) ASSERT_LT(std::abs(out[i + 1] - out[i]), 0.065) << "at " << i;
}

TEST(BufferConverter, SameFormatGivesANewBufferWithTheSameSamples) {
    auto converter = BufferConverter::make(analysisFormat(), analysisFormat());
    ASSERT_TRUE(converter);
    auto input = makeBuffer(analysisFormat(), 500, [](std::size_t i, std::uint32_t) { return float(i) / 1000.0f; });
    auto out = converter->convert(input);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->frameLength(), 500u);
    EXPECT_NE(out->floatChannelData(0), input.floatChannelData(0));
    for (std::size_t i = 0; i < 500; ++i) ASSERT_FLOAT_EQ(out->floatChannelData(0)[i], float(i) / 1000.0f);
}

TEST(BufferConverter, FloatToInt16ScalesAndClips) {
    const AudioFormat int16 = {SampleType::int16, 16000, 1, false};
    auto converter = BufferConverter::make(analysisFormat(), int16);
    ASSERT_TRUE(converter);
    const std::vector<float> in{0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 3.0f, -3.0f};
    auto out = converter->convert(makeBuffer(analysisFormat(), 7, [&](std::size_t i, std::uint32_t) { return in[i]; }));
    ASSERT_TRUE(out);
    const std::vector<int> expected{0, 16384, -16384, 32767, -32767, 32767, -32767};
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(out->int16ChannelData(0)[i], expected[i], 1) << i;
}

TEST(BufferConverter, GivesNothingForEmptyOrForeignBuffersAndImpossibleFormats) {
    auto converter = BufferConverter::make(deviceFormat(48000, 2), analysisFormat());
    ASSERT_TRUE(converter);
    AudioBuffer empty(deviceFormat(48000, 2), 4096);
    EXPECT_FALSE(converter->convert(empty));
    EXPECT_FALSE(converter->convert(constantBuffer(deviceFormat(44100, 2), 100, 0.1f)));

    EXPECT_FALSE(BufferConverter::make(deviceFormat(0, 2), analysisFormat()));
    EXPECT_FALSE(BufferConverter::make(deviceFormat(48000, 0), analysisFormat()));
    EXPECT_FALSE(BufferConverter::make(deviceFormat(48000, 2), deviceFormat(16000, 3)));
    EXPECT_FALSE(BufferConverter::make(deviceFormat(std::numeric_limits<double>::quiet_NaN(), 1), analysisFormat()));
}

TEST(AudioLevel, LevelsAndMeterValues) {
    struct Case {
        const char* name;
        float amplitude;  // a square wave of ±amplitude
        float level;
        float meter;
    } cases[] = {
        {"full scale", 1.0f, 0.0f, 1.0f},
        {"-20 dB", 0.1f, -20.0f, 0.6f},
        {"-50 dB", std::pow(10.0f, -2.5f), -50.0f, 0.0f},
        {"-60 dB", 0.001f, -60.0f, 0.0f},
    };
    for (const Case& c : cases) {
        auto buffer = makeBuffer(analysisFormat(), 1600,
                                 [&](std::size_t i, std::uint32_t) { return i % 2 ? c.amplitude : -c.amplitude; });
        const float level = audioLevel(buffer);
        EXPECT_NEAR(level, c.level, 1e-3) << c.name;
        EXPECT_NEAR(meterValue(level), c.meter, 1e-4) << c.name;
    }
    EXPECT_EQ(audioLevel(constantBuffer(analysisFormat(), 1600, 0)), -kInf);
    EXPECT_EQ(audioLevel(AudioBuffer(analysisFormat(), 1600)), -kInf);                              // no frames
    EXPECT_EQ(audioLevel(constantBuffer({SampleType::int16, 16000, 1, false}, 100, 0.5f)), -kInf);  // no float data
    EXPECT_EQ(meterValue(-kInf), 0.0f);
}

TEST(AudioLevel, MeterFallsByFourFifthsPerBufferAndLoudestKeepsTheMaximumInDecibels) {
    LevelMeter meter;
    EXPECT_EQ(meter.currentLevel, 0.0f);
    EXPECT_EQ(meter.loudest, -kInf);
    meter.update(-kInf);
    EXPECT_EQ(meter.loudest, -kInf);
    meter.update(0.0f);
    EXPECT_EQ(meter.currentLevel, 1.0f);
    for (float expected : {0.8f, 0.64f, 0.512f}) {
        meter.update(-kInf);
        EXPECT_FLOAT_EQ(meter.currentLevel, expected);
        EXPECT_EQ(meter.loudest, 0.0f);
    }
    meter.update(-20.0f);  // 0.6 beats 0.8 × 0.512
    EXPECT_FLOAT_EQ(meter.currentLevel, 0.6f);
    EXPECT_EQ(meter.loudest, 0.0f);
}

TEST(AudioSourceCoding, RawValuesAndJson) {
    EXPECT_EQ(allAudioSources, (std::array{AudioSource::microphone, AudioSource::system}));
    EXPECT_EQ(nlohmann::json(AudioSource::microphone), "microphone");
    EXPECT_EQ(nlohmann::json("system").get<AudioSource>(), AudioSource::system);
    for (const char* bad : {"System", "mic", "", " system"}) {
        EXPECT_FALSE(audioSourceFromRawValue(bad)) << bad;
        EXPECT_THROW(nlohmann::json(bad).get<AudioSource>(), nlohmann::json::exception) << bad;
    }
    EXPECT_THROW(nlohmann::json(1).get<AudioSource>(), nlohmann::json::exception);
}
