#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct SpeexPreprocessState_;

namespace quorvel {

// What runs on the audio before the recogniser: speexdsp's noise suppression, switched on only
// while the measured noise floor is high (on clean speech it costs words), and a check for
// band-limited input (nothing above 4 kHz: an 8 kHz device or a headset in hands-free mode).
// Works on whole 20 ms frames and hands each on one frame late (the filter needs the next one).
class SpeechFrontEnd {
public:
    enum class Denoise { off, adaptive, on };
    struct Options {
        Denoise denoise = Denoise::adaptive;
        int suppressDb = -15;         // speexdsp's default attenuation of noise
        double noisyFloorDb = -55;    // adaptive: denoise while the noise floor is above this (dBFS)
        double narrowbandFillDb = 0;  // below 0: white noise at this level (dBFS) fills an empty upper band
        bool agc = false;             // speexdsp's gain control, on the filtered audio
        // Adaptive: the first utterance is switched on once the room is measured, inside it,
        // instead of running unfiltered (measured a loss: speexdsp's estimate starts slowly).
        bool judgeEarly = false;
    };

    SpeechFrontEnd(int sampleRate, const Options& options);
    ~SpeechFrontEnd();
    SpeechFrontEnd(const SpeechFrontEnd&) = delete;
    SpeechFrontEnd& operator=(const SpeechFrontEnd&) = delete;

    // Appends to `out` the frames done, in order; up to two frames wait for later input.
    void process(std::span<const std::int16_t> samples, std::vector<std::int16_t>& out);
    // Appends every sample still held; for the end of an utterance or of the input.
    void flush(std::vector<std::int16_t>& out);
    // Decides, between utterances, whether the next one is denoised: features that change
    // inside an utterance would confuse the recogniser more than the noise does.
    void startUtterance();

    bool isDenoising() const { return denoising_; }
    // Band-limited speech seen (decided after about two seconds of speech).
    bool isNarrowband() const { return narrowband_; }
    // The tracked noise floor in dBFS. Exact digital silence (a filled capture gap, a muted
    // device) measures nothing and leaves it where it was.
    double noiseFloorDb() const { return floorDb_; }

private:
    // Filters `frame` and appends the first `emitted` samples of the frame before it, if any.
    void runFrame(std::int16_t* frame, bool measured, std::size_t emitted, std::vector<std::int16_t>& out);
    void measure(const std::int16_t* frame);

    Options options_;
    SpeexPreprocessState_* state_ = nullptr;
    std::size_t frameSize_;
    int sampleRate_;
    std::vector<std::int16_t> pending_;
    std::vector<std::int16_t> current_;
    std::vector<std::int16_t> previous_;  // unfiltered, for when denoising is off
    bool hasPrevious_ = false;
    std::vector<std::int32_t> psd_;
    bool denoising_ = false;
    bool judgePending_ = false;
    double floorDb_ = -120;
    int measuredFrames_ = 0;
    // Upper-band share of the energy of speech frames, summed until decided.
    double upperEnergy_ = 0;
    double totalEnergy_ = 0;
    int speechFrames_ = 0;
    bool bandDecided_ = false;
    bool narrowband_ = false;
    std::uint32_t noiseSeed_ = 12345;
};

}  // namespace quorvel
