#pragma once

namespace quorvel::diarization {

// Every tunable of the engine. The defaults were chosen on synthetic conversations; nothing is learned
// or downloaded, so a default-constructed value is the whole "model".
struct DiarizerConfig {
    int sampleRate = 16000;
    double frameLength = 0.025;  // seconds
    double frameShift = 0.010;   // seconds
    int fftSize = 512;
    int melBands = 40;
    double melLowHz = 20.0;
    double melHighHz = 7600.0;
    int cepstra = 19;  // c1..c19; c0 is left to the voice-activity detector
    float preEmphasis = 0.97f;

    // Energy voice activity: threshold = max(floor + share·(peak − floor), peak − range, absolute minimum).
    double vadFloorPercentile = 0.10;
    double vadPeakPercentile = 0.99;
    double vadShare = 0.35;
    double vadRangeDb = 45.0;
    double vadMinimumDb = -60.0;
    double vadFillPause = 0.30;  // pauses shorter than this stay speech
    double vadMinBurst = 0.15;   // speech shorter than this is dropped

    double windowLength = 1.5;  // seconds of speech per embedding
    double windowHop = 0.75;
    // Clustering keeps windows² / 2 distances: past this many windows the hop grows instead (72 MB).
    int maxWindows = 6000;

    double linkageThreshold = 0.8;   // cosine distance; deliberately over-splits, the BIC step merges back
    double bicLambda = 2.5;          // above 1: 10 ms frames are far from independent
    double mergeGainPerFrame = 0.4;  // nats; true speakers measured about 1.0, one speaker's halves under 0.2
    double minClusterSeconds = 2.0;
    double minClusterShare = 0.03;

    double resegmentContext = 1.0;  // seconds of log-likelihood summed on each side of a frame
    int resegmentPasses = 2;
};

}  // namespace quorvel::diarization
