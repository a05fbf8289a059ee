#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "diarization/DiarizerConfig.h"

namespace quorvel::diarization {

// Frame-level features of a whole recording: `cepstra` values per frame (row-major) and the frame energy.
struct Features {
    int dims = 0;
    std::vector<float> cepstra;   // frames × dims
    std::vector<float> energyDb;  // per frame, dB relative to full scale
    std::size_t frames() const { return energyDb.size(); }
    const float* frame(std::size_t i) const { return cepstra.data() + i * static_cast<std::size_t>(dims); }
    float* frame(std::size_t i) { return cepstra.data() + i * static_cast<std::size_t>(dims); }
};

// MFCC front end fed in chunks: 25 ms Hamming frames every 10 ms, pre-emphasis, log-mel, DCT.
class FeatureExtractor {
public:
    explicit FeatureExtractor(const DiarizerConfig& config);
    ~FeatureExtractor();
    FeatureExtractor(const FeatureExtractor&) = delete;
    FeatureExtractor& operator=(const FeatureExtractor&) = delete;

    void push(const float* samples, std::size_t count);
    // The features of everything pushed so far; a tail shorter than one frame is dropped.
    Features finish();

private:
    void computeFrame(const float* samples);

    struct Fft;
    std::unique_ptr<Fft> fft_;
    int frameLength_;
    int frameShift_;
    int bins_;
    float preEmphasis_;
    std::vector<float> window_;
    std::vector<std::vector<std::pair<int, float>>> mel_;  // per band: (bin, weight)
    std::vector<float> dct_;                               // dims × bands
    std::vector<float> pending_;
    std::size_t pendingStart_ = 0;
    std::vector<float> scratch_;
    std::vector<float> logMel_;
    Features features_;
};

}  // namespace quorvel::diarization
