#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/linux/speech/SpeechFrontEnd.h"

using namespace quorvel;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Bursts of tones (0.3 s) between quiet gaps (0.3 s) over a constant noise floor of
// `noiseAmplitude`; the tones reach `topHz`, so an upper band exists only when topHz > 4 kHz.
// `fade`: each burst rises from 60 dB below its level and falls back over 0.1 s, as words do.
std::vector<std::int16_t> bursts(double seconds, double topHz, double noiseAmplitude, bool fade = false) {
    std::vector<std::int16_t> samples(std::size_t(seconds * 16000));
    std::uint32_t seed = 7;
    const double tones[] = {300, 900, 1700, 2600, topHz};
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 16000;
        const double inBurst = std::fmod(t, 0.6);
        double value = 0;
        if (inBurst < 0.3) {
            for (double hz : tones) value += 3000 * std::sin(2 * kPi * hz * t);
            const double edge = std::min(inBurst, 0.3 - inBurst);
            if (fade && edge < 0.1) value *= std::pow(10.0, -3 * (1 - edge / 0.1));
        }
        seed = seed * 1664525u + 1013904223u;
        value += noiseAmplitude * (double(seed >> 8) / double(1u << 24) * 2 - 1);
        samples[i] = std::int16_t(std::lround(std::clamp(value, -32768.0, 32767.0)));
    }
    return samples;
}

// A room with nothing said: uniform noise of peak `amplitude`.
std::vector<std::int16_t> room(double seconds, double amplitude) {
    std::vector<std::int16_t> samples(std::size_t(seconds * 16000));
    std::uint32_t seed = 3;
    for (auto& sample : samples) {
        seed = seed * 1664525u + 1013904223u;
        sample = std::int16_t(std::lround(amplitude * (double(seed >> 8) / double(1u << 24) * 2 - 1)));
    }
    return samples;
}

// Loud bursts of white noise (0.1 to 0.3 s) over a quiet noise floor: no period, so the input and
// the output line up at one lag only.
std::vector<std::int16_t> noiseBursts(std::size_t count) {
    std::vector<std::int16_t> samples(count);
    std::uint32_t seed = 11;
    auto uniform = [&] {
        seed = seed * 1664525u + 1013904223u;
        return double(seed >> 8) / double(1u << 24) * 2 - 1;
    };
    std::size_t next = 0;
    bool loud = false;
    for (std::size_t i = 0; i < count; ++i) {
        if (i == next) {
            loud = !loud;
            next = i + 1600 + std::size_t((uniform() + 1) * 1600);
        }
        samples[i] = std::int16_t(std::lround((loud ? 8000 : 600) * uniform()));
    }
    return samples;
}

// The shift of `out` against `in` (in samples, positive when late) that lines them up best.
int lagOf(const std::vector<std::int16_t>& out, const std::vector<std::int16_t>& in, std::size_t from) {
    int best = 0;
    double bestSum = -1e300;
    for (int lag = -400; lag <= 400; ++lag) {
        double sum = 0;
        for (std::size_t i = from + 400; i + 400 < std::min(out.size(), in.size()); ++i)
            sum += double(out[i]) * in[std::size_t(std::ptrdiff_t(i) - lag)];
        if (sum > bestSum) bestSum = sum, best = lag;
    }
    return best;
}

double correlation(const std::int16_t* a, const std::int16_t* b, std::size_t count) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < count; ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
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
        EXPECT_LE(input.size() - out.size(), 639u) << "more than the filter's frame and a partial one held back";
        off.flush(out);
        EXPECT_EQ(out, input);

        SpeechFrontEnd on(16000, {SpeechFrontEnd::Denoise::on});
        auto denoised = run(on, input, buffer);
        on.flush(denoised);
        EXPECT_EQ(denoised.size(), input.size());
        EXPECT_NE(denoised, input) << "the filter did nothing";
        // The filter sees the same frames whatever the buffers were.
        SpeechFrontEnd whole(16000, {SpeechFrontEnd::Denoise::on});
        auto reference = run(whole, input, input.size());
        whole.flush(reference);
        EXPECT_EQ(denoised, reference);
    }
}

// Denoised audio is neither late nor early against the audio it came from, also after denoising
// switches on at an utterance start and at the end of the input, so word times and the last
// word stay where they were spoken.
TEST(SpeechFrontEnd, DenoisedAudioLinesUpWithItsInput) {
    struct Case {
        const char* name;
        SpeechFrontEnd::Denoise denoise;
        std::size_t buffer;
        bool judgeEarly = false;
    };
    const Case cases[] = {
        {"denoising throughout", SpeechFrontEnd::Denoise::on, 1365},
        {"denoising throughout, 1-sample buffers", SpeechFrontEnd::Denoise::on, 1},
        {"switched on at the second utterance", SpeechFrontEnd::Denoise::adaptive, 1365},
        {"switched on inside the first utterance", SpeechFrontEnd::Denoise::adaptive, 1365, true},
    };
    const auto input = noiseBursts(16000 * 4 + 77);
    const std::size_t half = 16000 * 2 + 13;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpeechFrontEnd::Options options;
        options.denoise = c.denoise;
        options.judgeEarly = c.judgeEarly;
        SpeechFrontEnd frontEnd(16000, options);
        frontEnd.startUtterance();
        std::vector<std::int16_t> firstPart(input.begin(), input.begin() + std::ptrdiff_t(half));
        std::vector<std::int16_t> secondPart(input.begin() + std::ptrdiff_t(half), input.end());
        auto out = run(frontEnd, firstPart, c.buffer);
        if (c.judgeEarly) {
            ASSERT_TRUE(frontEnd.isDenoising()) << "the first utterance was not switched on";
            // Switched at 0.3 s: the second second was denoised and is still in place.
            EXPECT_EQ(lagOf(out, input, 16000), 0);
        }
        frontEnd.flush(out);
        frontEnd.startUtterance();
        ASSERT_TRUE(frontEnd.isDenoising()) << "floor " << frontEnd.noiseFloorDb() << " dBFS";
        const std::size_t switched = out.size();
        auto rest = run(frontEnd, secondPart, c.buffer);
        frontEnd.flush(rest);
        out.insert(out.end(), rest.begin(), rest.end());
        ASSERT_EQ(out.size(), input.size());
        EXPECT_EQ(lagOf(out, input, switched), 0);
        // The last partial frame is the input's tail, not filler.
        EXPECT_GT(correlation(out.data() + out.size() - 77, input.data() + input.size() - 77, 77), 0.8);
        EXPECT_GT(correlation(out.data() + half - 13, input.data() + half - 13, 13), 0.8);
    }
}

// The end of an utterance hands on a partly filled frame; its padding is not the room's noise.
TEST(SpeechFrontEnd, EndingAnUtteranceKeepsTheNoiseFloor) {
    for (std::size_t leftOver : {std::size_t(1), std::size_t(40), std::size_t(319)}) {
        SCOPED_TRACE(leftOver);
        SpeechFrontEnd frontEnd(16000, {});
        const auto input = bursts(3.3 + double(leftOver) / 16000, 6000, 1000);  // ends in a gap
        auto out = run(frontEnd, input, 1600);
        const double before = frontEnd.noiseFloorDb();
        frontEnd.flush(out);
        frontEnd.startUtterance();
        EXPECT_NEAR(frontEnd.noiseFloorDb(), before, 1.0);
        EXPECT_TRUE(frontEnd.isDenoising());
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
        run(frontEnd, bursts(3, 6000, c.noiseAmplitude, true), 1365);
        EXPECT_FALSE(frontEnd.isDenoising()) << "changed inside an utterance";
        frontEnd.startUtterance();
        EXPECT_EQ(frontEnd.isDenoising(), c.denoised) << "floor " << frontEnd.noiseFloorDb() << " dBFS";
    }
}

// With `judgeEarly`, a session's first utterance is switched on as soon as the room measures
// noisy, but only once: clean speech stays unfiltered, and after that judgement the filter keeps
// still until the next utterance starts.
TEST(SpeechFrontEnd, TheFirstUtteranceIsJudgedOnceTheRoomIsMeasured) {
    struct Case {
        const char* name;
        double firstNoise;  // the room's noise amplitude for the first 0.5 s
        double thenNoise;   // and for the 3 s after it, same utterance
        bool denoisedFirst, denoisedLater;
    };
    const Case cases[] = {
        {"a noisy room", 1000, 1000, true, true},
        {"a quiet room", 10, 10, false, false},
        {"a quiet room that turns noisy inside the utterance", 10, 1000, false, false},
        {"a noisy room that turns quiet inside the utterance", 1000, 10, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpeechFrontEnd::Options options;
        options.judgeEarly = true;
        SpeechFrontEnd frontEnd(16000, options);
        frontEnd.startUtterance();
        EXPECT_FALSE(frontEnd.isDenoising()) << "nothing measured yet";
        run(frontEnd, room(0.5, c.firstNoise), 160);
        EXPECT_EQ(frontEnd.isDenoising(), c.denoisedFirst) << "floor " << frontEnd.noiseFloorDb() << " dBFS";
        run(frontEnd, bursts(3, 6000, c.thenNoise, true), 1365);
        EXPECT_EQ(frontEnd.isDenoising(), c.denoisedLater) << "changed again inside the utterance";
    }
}

// Exact digital silence (a capture gap the pipeline fills, audio before the device delivers)
// says nothing about the room: denoising in a noisy room goes on after it. A gap seldom starts
// or ends on a frame, so the frames at its edges hold a few samples of the room among zeros.
TEST(SpeechFrontEnd, DigitalSilenceLeavesTheNoiseFloorAlone) {
    struct Case {
        const char* name;
        double noiseBefore;  // seconds of the noisy room before the zeros
        std::size_t lead;    // samples of the room between the utterance start and the zeros
        std::size_t gap;     // samples of zeros
    };
    const Case cases[] = {
        {"a filled gap between utterances", 3, 0, 32000},
        {"zeros before the first audio", 0, 0, 32000},
        {"a gap that starts and ends a sample into a frame", 3, 1, 31998},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpeechFrontEnd frontEnd(16000, {});
        frontEnd.startUtterance();
        std::vector<std::int16_t> out;
        if (c.noiseBefore > 0) {
            out = run(frontEnd, bursts(c.noiseBefore, 6000, 1000), 1365);
            frontEnd.flush(out);
            frontEnd.startUtterance();
            ASSERT_TRUE(frontEnd.isDenoising());
        }
        const double before = frontEnd.noiseFloorDb();
        std::vector<std::int16_t> gap = room(1, 1000);
        gap.resize(c.lead);
        gap.resize(c.lead + c.gap, 0);
        run(frontEnd, gap, 16000);
        frontEnd.startUtterance();
        if (c.noiseBefore > 0) {
            EXPECT_DOUBLE_EQ(frontEnd.noiseFloorDb(), before);
            EXPECT_TRUE(frontEnd.isDenoising()) << "in the gap";
        }
        run(frontEnd, room(0.4, 1000), 1365);
        frontEnd.startUtterance();
        EXPECT_TRUE(frontEnd.isDenoising()) << "after the gap, floor " << frontEnd.noiseFloorDb() << " dBFS";
    }
}

TEST(SpeechFrontEnd, NarrowbandIsTheAbsenceOfEnergyAbove4kHz) {
    struct Case {
        double topHz;
        double seconds;
        bool narrowband;
    };
    const Case cases[] = {
        {6000, 6, false}, {3400, 6, true}, {3400, 0.5, false},  // too little speech to decide
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.topHz << " Hz, " << c.seconds << " s");
        SpeechFrontEnd frontEnd(16000, {SpeechFrontEnd::Denoise::off});
        run(frontEnd, bursts(c.seconds, c.topHz, 5), 1365);
        EXPECT_EQ(frontEnd.isNarrowband(), c.narrowband);
    }
}
