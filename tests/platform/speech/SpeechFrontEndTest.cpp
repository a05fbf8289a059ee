#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/linux/speech/SpeechFrontEnd.h"

using namespace quorvel;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Bursts of tones (0.3 s) between quiet gaps (0.3 s) over a constant noise floor of
// `noiseAmplitude`; the tones reach `topHz`, so an upper band exists only when topHz > 4 kHz.
std::vector<std::int16_t> bursts(double seconds, double topHz, double noiseAmplitude) {
    std::vector<std::int16_t> samples(std::size_t(seconds * 16000));
    std::uint32_t seed = 7;
    const double tones[] = {300, 900, 1700, 2600, topHz};
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 16000;
        double value = 0;
        if (std::fmod(t, 0.6) < 0.3)
            for (double hz : tones) value += 3000 * std::sin(2 * kPi * hz * t);
        seed = seed * 1664525u + 1013904223u;
        value += noiseAmplitude * (double(seed >> 8) / double(1u << 24) * 2 - 1);
        samples[i] = std::int16_t(std::lround(std::clamp(value, -32768.0, 32767.0)));
    }
    return samples;
}

std::vector<std::int16_t> run(SpeechFrontEnd& frontEnd, const std::vector<std::int16_t>& in, std::size_t buffer) {
    std::vector<std::int16_t> out;
    for (std::size_t offset = 0; offset < in.size(); offset += buffer) {
        const std::size_t count = std::min(buffer, in.size() - offset);
        frontEnd.process({in.data() + offset, count}, out);
    }
    return out;
}

}  // namespace

// Whatever the buffer sizes, every sample comes out once and in order; with denoising off they
// are the samples that went in.
TEST(SpeechFrontEnd, EverySampleComesOutOnceInOrder) {
    const auto input = bursts(1.37, 6000, 200);
    for (std::size_t buffer : {std::size_t(1), std::size_t(159), std::size_t(320), std::size_t(1365), input.size()}) {
        SCOPED_TRACE(buffer);
        SpeechFrontEnd off(16000, {SpeechFrontEnd::Denoise::off});
        auto out = run(off, input, buffer);
        EXPECT_LE(input.size() - out.size(), 319u) << "more than one frame held back";
        off.flush(out);
        EXPECT_EQ(out, input);

        SpeechFrontEnd on(16000, {SpeechFrontEnd::Denoise::on});
        auto denoised = run(on, input, buffer);
        on.flush(denoised);
        EXPECT_EQ(denoised.size(), input.size());
        EXPECT_NE(denoised, input) << "the filter did nothing";
    }
}

// Denoising follows the measured noise floor, and changes only when an utterance starts.
TEST(SpeechFrontEnd, AdaptiveDenoisingFollowsTheNoiseFloorAtUtteranceStarts) {
    struct Case {
        const char* name;
        double noiseAmplitude;  // uniform noise, peak in samples
        bool denoised;
    };
    const Case cases[] = {
        {"digital silence between words", 0, false},
        {"a quiet room (-75 dBFS)", 10, false},
        {"a noisy room (-35 dBFS)", 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpeechFrontEnd frontEnd(16000, {});
        frontEnd.startUtterance();
        EXPECT_FALSE(frontEnd.isDenoising()) << "nothing measured yet";
        run(frontEnd, bursts(3, 6000, c.noiseAmplitude), 1365);
        EXPECT_FALSE(frontEnd.isDenoising()) << "changed inside an utterance";
        frontEnd.startUtterance();
        EXPECT_EQ(frontEnd.isDenoising(), c.denoised) << "floor " << frontEnd.noiseFloorDb() << " dBFS";
    }
}

TEST(SpeechFrontEnd, NarrowbandIsTheAbsenceOfEnergyAbove4kHz) {
    struct Case {
        double topHz;
        double seconds;
        bool narrowband;
    };
    const Case cases[] = {
        {6000, 6, false},
        {3400, 6, true},
        {3400, 0.5, false},  // too little speech to decide
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.topHz << " Hz, " << c.seconds << " s");
        SpeechFrontEnd frontEnd(16000, {SpeechFrontEnd::Denoise::off});
        run(frontEnd, bursts(c.seconds, c.topHz, 5), 1365);
        EXPECT_EQ(frontEnd.isNarrowband(), c.narrowband);
    }
}
