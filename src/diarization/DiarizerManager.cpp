/*
 * Turns a recording into labelled time segments, working mostly on positions in the list of speech
 * frames rather than on real time. Decoded samples stream into the feature extractor, speech
 * frames are picked out, and overlapping windows over them are embedded and clustered; the window
 * labels then pass down to frames, where clusters are merged, re-segmented and pruned. One label
 * vector, parallel to the speech list, is rewritten in place by these later steps, and relabel
 * closes the gaps they leave in the numbering. prepareModels must succeed before process is
 * called.
 */
#include "diarization/DiarizerManager.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "diarization/AudioDecoder.h"
#include "diarization/Clustering.h"
#include "diarization/DiarizationError.h"
#include "diarization/FeatureExtractor.h"
#include "diarization/Gaussian.h"
#include "diarization/VoiceActivity.h"

namespace quorvel::diarization {
namespace {

using Frames = std::vector<std::size_t>;  // indices of speech frames, ascending

// Half-open range. Since pauses are not in the speech list, a window can span a pause in the
// recording and still hold its full amount of speech.
struct Window {
    std::size_t begin;  // positions in the speech-frame list
    std::size_t end;
};

// Speech no longer than one window gives a single, possibly shorter one. Otherwise a last window
// is set flush with the end if the regular steps leave a remainder: 400 frames with length 150 and
// hop 75 give starts 0, 75, 150 and 225, then {250, 400}. The hop must be above zero or the loop
// would not end.
std::vector<Window> makeWindows(std::size_t speechFrames, std::size_t length, std::size_t hop) {
    std::vector<Window> windows;
    if (speechFrames == 0) return windows;
    if (speechFrames <= length) return {{0, speechFrames}};
    std::size_t begin = 0;
    for (; begin + length <= speechFrames; begin += hop) windows.push_back({begin, begin + length});
    if (windows.back().end < speechFrames) windows.push_back({speechFrames - length, speechFrames});
    return windows;
}

// Mean and standard deviation of each cepstrum over the window, z-normalised across windows and
// scaled to unit length so a dot product is the cosine similarity.
std::vector<float> embed(const Features& features, const Frames& speech, const std::vector<Window>& windows) {
    const auto d = static_cast<std::size_t>(features.dims);
    const std::size_t dims = 2 * d;
    std::vector<float> vectors(windows.size() * dims);
    for (std::size_t w = 0; w < windows.size(); ++w) {
        std::vector<double> sum(d, 0.0), squares(d, 0.0);
        for (std::size_t p = windows[w].begin; p < windows[w].end; ++p) {
            const float* x = features.frame(speech[p]);
            for (std::size_t k = 0; k < d; ++k) {
                sum[k] += x[k];
                squares[k] += static_cast<double>(x[k]) * x[k];
            }
        }
        double n = static_cast<double>(windows[w].end - windows[w].begin);
        float* out = vectors.data() + w * dims;
        for (std::size_t k = 0; k < d; ++k) {
            double mean = sum[k] / n;
            out[k] = static_cast<float>(mean);
            // Rounding can push the variance of a nearly constant value slightly below zero, which
            // would make the square root NaN.
            out[d + k] = static_cast<float>(std::sqrt(std::max(squares[k] / n - mean * mean, 0.0)));
        }
    }
    const double count = static_cast<double>(windows.size());
    for (std::size_t k = 0; k < dims; ++k) {
        double sum = 0.0, squares = 0.0;
        for (std::size_t w = 0; w < windows.size(); ++w) {
            double v = vectors[w * dims + k];
            sum += v;
            squares += v * v;
        }
        double mean = sum / count;
        double deviation = std::sqrt(std::max(squares / count - mean * mean, 0.0));
        // A dimension that hardly varies between windows says nothing about speakers; dividing by
        // 1 leaves it near zero instead of blowing up rounding noise.
        if (deviation < 1e-6) deviation = 1.0;
        for (std::size_t w = 0; w < windows.size(); ++w) {
            float& v = vectors[w * dims + k];
            v = static_cast<float>((v - mean) / deviation);
        }
    }
    for (std::size_t w = 0; w < windows.size(); ++w) {
        float* v = vectors.data() + w * dims;
        double norm = 0.0;
        for (std::size_t k = 0; k < dims; ++k) norm += static_cast<double>(v[k]) * v[k];
        norm = std::sqrt(norm);
        // A window equal to the average in every dimension has no direction. It stays a zero
        // vector, which the clustering sees at distance 1 from all others.
        if (norm < 1e-9) continue;
        for (std::size_t k = 0; k < dims; ++k) v[k] = static_cast<float>(v[k] / norm);
    }
    return vectors;
}

// Each speech frame takes the label of the window whose centre is nearest.
std::vector<int> frameLabels(std::size_t speechFrames, const std::vector<Window>& windows,
                             const std::vector<int>& windowLabels) {
    std::vector<int> labels(speechFrames, 0);
    // Window centres ascend with the frames, so w only moves forward and the pass is linear.
    // Windows {0, 150} and {75, 225} have centres 75 and 150: frame 112 stays with the first (37
    // against 38), frame 113 moves to the second.
    std::size_t w = 0;
    for (std::size_t p = 0; p < speechFrames; ++p) {
        // Advance while the next window's centre is at least as close.
        while (w + 1 < windows.size()) {
            double here =
                std::abs(static_cast<double>(windows[w].begin + windows[w].end) / 2.0 - static_cast<double>(p));
            double next =
                std::abs(static_cast<double>(windows[w + 1].begin + windows[w + 1].end) / 2.0 - static_cast<double>(p));
            if (next > here) break;
            ++w;
        }
        labels[p] = windowLabels[w];
    }
    return labels;
}

// Renumbers labels to 0, 1, 2 ... in order of first appearance and returns how many there are: 4,
// 4, 1, 4 becomes 0, 0, 1, 0 and returns 2. A new label's number is the count of those already
// mapped. Labels must not be negative, as they index the map.
int relabel(std::vector<int>& labels) {
    std::vector<int> map;
    for (int& label : labels) {
        if (label >= static_cast<int>(map.size())) map.resize(static_cast<std::size_t>(label) + 1, -1);
        int& mapped = map[static_cast<std::size_t>(label)];
        if (mapped < 0) mapped = static_cast<int>(std::count_if(map.begin(), map.end(), [](int m) { return m >= 0; }));
        label = mapped;
    }
    return static_cast<int>(std::count_if(map.begin(), map.end(), [](int m) { return m >= 0; }));
}

// Frames labelled -1 are left out, so a cluster whose frames were all withdrawn keeps a count of
// zero; resegment relies on that to skip it.
std::vector<GaussianStats> clusterStats(const Features& features, const Frames& speech, const std::vector<int>& labels,
                                        int clusters) {
    std::vector<GaussianStats> stats(static_cast<std::size_t>(clusters), GaussianStats(features.dims));
    for (std::size_t p = 0; p < speech.size(); ++p) {
        if (labels[p] >= 0) stats[static_cast<std::size_t>(labels[p])].add(features.frame(speech[p]));
    }
    return stats;
}

// Merges the best pair of clusters while one full-covariance Gaussian explains it about as well as two:
// by BIC, which suits short recordings, or by a likelihood gain per frame under a fixed bound, because
// BIC alone over-splits long recordings (its penalty grows only with log N, the gain with N).
// Then folds clusters too small to be a speaker of their own into their nearest neighbour.
void mergeByBic(std::vector<int>& labels, std::vector<GaussianStats> stats, const DiarizerConfig& config,
                double minimumFrames) {
    const std::size_t k = stats.size();
    // Maps each original label to the cluster that now holds it. mergeInto redirects all entries
    // of the dropped cluster at once, so a single lookup per frame is enough at the end.
    std::vector<int> target(k);
    for (std::size_t i = 0; i < k; ++i) target[i] = static_cast<int>(i);
    std::vector<char> alive(k, 1);
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> gain(k * k, inf);
    // A negative score favours merging, and the minimum means that either test is enough. With the
    // default bound of 0.4, two clusters of 1000 frames each and a gain of 700 score at most 700 -
    // 800 = -100 and can merge even when the BIC is positive.
    auto score = [&](const GaussianStats& a, const GaussianStats& b) {
        return std::min(deltaBic(a, b, config.bicLambda),
                        likelihoodGain(a, b) - config.mergeGainPerFrame * (a.count() + b.count()));
    };
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = i + 1; j < k; ++j) gain[i * k + j] = gain[j * k + i] = score(stats[i], stats[j]);

    // The statistics must be merged before rescoring, and the dropped cluster marked dead first so
    // that it gets no new score. Only the row and column of the kept cluster change; other pairs
    // keep their scores.
    auto mergeInto = [&](std::size_t keep, std::size_t drop) {
        stats[keep].merge(stats[drop]);
        alive[drop] = 0;
        for (auto& t : target)
            if (t == static_cast<int>(drop)) t = static_cast<int>(keep);
        for (std::size_t j = 0; j < k; ++j) {
            gain[drop * k + j] = gain[j * k + drop] = inf;
            if (j == keep || !alive[j]) continue;
            gain[keep * k + j] = gain[j * k + keep] = score(stats[keep], stats[j]);
        }
    };
    auto nearest = [&](std::size_t i) {
        std::size_t best = k;
        for (std::size_t j = 0; j < k; ++j)
            if (j != i && alive[j] && (best == k || gain[i * k + j] < gain[i * k + best])) best = j;
        return best;
    };

    for (;;) {
        std::size_t bestI = k, bestJ = k;
        // Starting at zero accepts only negative scores, so the loop ends once no pair favours
        // merging.
        double best = 0.0;
        for (std::size_t i = 0; i < k; ++i) {
            if (!alive[i]) continue;
            for (std::size_t j = i + 1; j < k; ++j) {
                if (alive[j] && gain[i * k + j] < best) {
                    best = gain[i * k + j];
                    bestI = i;
                    bestJ = j;
                }
            }
        }
        if (bestI == k) break;
        mergeInto(bestI, bestJ);
    }

    // Small clusters are folded in whatever their score, smallest first. The search restarts after
    // each merge because the receiving cluster may have grown past the minimum, or may still be
    // too small itself.
    for (;;) {
        std::size_t smallest = k;
        for (std::size_t i = 0; i < k; ++i)
            if (alive[i] && stats[i].count() < minimumFrames &&
                (smallest == k || stats[i].count() < stats[smallest].count()))
                smallest = i;
        if (smallest == k) break;
        std::size_t into = nearest(smallest);
        if (into == k) break;  // the only cluster left
        mergeInto(into, smallest);
    }
    for (int& label : labels) label = target[static_cast<std::size_t>(label)];
}

// Re-assigns every speech frame to the cluster whose diagonal Gaussian gives the highest
// log-likelihood summed over ±context frames of real time (pauses contribute nothing).
// Frames labelled -1 belong to no model and are assigned like the others.
void resegment(std::vector<int>& labels, int clusters, const Features& features, const Frames& speech,
               const DiarizerConfig& config, int passes) {
    const auto d = static_cast<std::size_t>(features.dims);
    const auto context = static_cast<std::size_t>(std::lround(config.resegmentContext / config.frameShift));
    const std::size_t total = features.frames();
    const auto k = static_cast<std::size_t>(clusters);
    // Running sums per cluster: row f + 1 holds the log-likelihood of frames 0 to f. The total
    // over any span is then one subtraction, so the cost per frame does not depend on the context
    // length.
    std::vector<double> prefix((total + 1) * k);
    for (int pass = 0; pass < passes; ++pass) {
        std::vector<GaussianStats> stats = clusterStats(features, speech, labels, clusters);
        std::vector<std::vector<double>> means(k), inverse(k);
        std::vector<double> constant(k, 0.0);
        for (std::size_t c = 0; c < k; ++c) {
            means[c] = stats[c].mean();
            std::vector<double> variance = stats[c].variance();
            inverse[c].resize(d);
            for (std::size_t i = 0; i < d; ++i) {
                inverse[c][i] = 1.0 / variance[i];
                // The part of the log density that doesn't depend on the frame, summed over
                // dimensions once per pass.
                constant[c] -= 0.5 * std::log(2.0 * std::numbers::pi * variance[i]);
            }
        }
        std::fill(prefix.begin(), prefix.end(), 0.0);
        std::size_t p = 0;
        for (std::size_t f = 0; f < total; ++f) {
            double* row = prefix.data() + (f + 1) * k;
            const double* previous = prefix.data() + f * k;
            // The speech list is ascending, so p walks it in step with f.
            bool isSpeech = p < speech.size() && speech[p] == f;
            for (std::size_t c = 0; c < k; ++c) {
                double value = 0.0;
                if (isSpeech && stats[c].count() > 0.0) {
                    const float* x = features.frame(f);
                    double distance = 0.0;
                    for (std::size_t i = 0; i < d; ++i) {
                        double delta = x[i] - means[c][i];
                        distance += delta * delta * inverse[c][i];
                    }
                    value = constant[c] - 0.5 * distance;
                }
                row[c] = previous[c] + value;
            }
            if (isSpeech) ++p;
        }
        for (std::size_t q = 0; q < speech.size(); ++q) {
            std::size_t f = speech[q];
            // The span is clipped at both ends of the recording. With the default context of 100
            // frames, frame 250 sums rows 150 to 351, which is 201 frames centred on it.
            std::size_t from = f > context ? f - context : 0;
            std::size_t to = std::min(total, f + context + 1);
            int best = labels[q];
            double bestScore = -std::numeric_limits<double>::infinity();
            for (std::size_t c = 0; c < k; ++c) {
                // An empty cluster adds 0 for each frame, which could beat the negative
                // log-likelihoods of real clusters, so it must not compete. It therefore never
                // regains frames.
                if (stats[c].count() <= 0.0) continue;
                double score = prefix[to * k + c] - prefix[from * k + c];
                if (score > bestScore) {
                    bestScore = score;
                    best = static_cast<int>(c);
                }
            }
            // Overwriting labels here is fine because the models and sums of this pass were
            // completed before the loop.
            labels[q] = best;
        }
    }
}

// Re-segmentation can leave a "speaker" made of stray frames, such as the fading ends of words; their
// frames go to the other speakers. Only runs of at least half a second count towards a speaker's size.
void dissolveStrayClusters(std::vector<int>& labels, int clusters, const Features& features, const Frames& speech,
                           const DiarizerConfig& config, double minimumFrames) {
    const auto solidRun = static_cast<std::size_t>(std::lround(0.5 / config.frameShift));
    // Each round that goes on empties at least one cluster for good, so as many rounds as clusters
    // are enough. Sizes are recounted every time because the released frames can lengthen or split
    // the runs of the others.
    for (int round = 0; round < clusters; ++round) {
        std::vector<double> counts(static_cast<std::size_t>(clusters), 0.0);
        std::size_t runStart = 0;
        // Going one past the end closes the last run. A pause or a change of label ends a run; at
        // the default shift 49 frames count for nothing and 50 count in full.
        for (std::size_t q = 1; q <= speech.size(); ++q) {
            if (q < speech.size() && speech[q] == speech[q - 1] + 1 && labels[q] == labels[runStart]) continue;
            if (q - runStart >= solidRun)
                counts[static_cast<std::size_t>(labels[runStart])] += static_cast<double>(q - runStart);
            runStart = q;
        }
        auto small = [&](int label) { return counts[static_cast<std::size_t>(label)] < minimumFrames; };
        // If every label is small there is no model left to take the frames, so the labels stay as
        // they are.
        if (std::none_of(labels.begin(), labels.end(), small) || std::all_of(labels.begin(), labels.end(), small))
            return;
        for (int& label : labels)
            if (small(label)) label = -1;
        resegment(labels, clusters, features, speech, config, 1);
    }
}

}  // namespace

DiarizerManager::DiarizerManager(DiarizerConfig config) : config_(config) {}

void DiarizerManager::prepareModels() {
    const DiarizerConfig& c = config_;
    // The window of one analysis frame has to fit the FFT: 0.025 s at 16000 Hz is 400 samples
    // against 512. Comparisons with NaN are false, so a NaN in a compared setting is rejected too.
    bool valid = c.sampleRate >= 8000 && c.frameShift > 0 && c.frameLength >= c.frameShift &&
                 c.frameLength * c.sampleRate <= c.fftSize && c.melBands > c.cepstra && c.cepstra > 0 &&
                 c.melHighHz > c.melLowHz && c.windowLength >= c.windowHop && c.windowHop > 0 && c.maxWindows >= 2 &&
                 c.resegmentPasses >= 0;
    if (!valid) throw DiarizationError("The speaker identification settings are invalid.");
    prepared_ = true;
}

DiarizationResult DiarizerManager::process(const std::filesystem::path& audio) const {
    if (!prepared_) throw DiarizationError("Speaker identification was used before it was prepared.");
    FeatureExtractor extractor(config_);
    decodeAudio(audio, config_.sampleRate,
                [&](const float* samples, std::size_t count) { extractor.push(samples, count); });
    Features features = extractor.finish();

    std::vector<std::uint8_t> marks = detectSpeech(features.energyDb, config_);
    Frames speech;
    for (std::size_t f = 0; f < marks.size(); ++f)
        if (marks[f]) speech.push_back(f);
    DiarizationResult result;
    // Leaving here also protects the divisions by the speech count and the code below that expects
    // at least one window.
    if (speech.empty()) return result;

    // Cepstral mean normalisation over speech.
    const auto d = static_cast<std::size_t>(features.dims);
    std::vector<double> mean(d, 0.0);
    for (std::size_t f : speech)
        for (std::size_t k = 0; k < d; ++k) mean[k] += features.frame(f)[k];
    for (double& m : mean) m /= static_cast<double>(speech.size());
    for (std::size_t f = 0; f < features.frames(); ++f)
        for (std::size_t k = 0; k < d; ++k) features.frame(f)[k] -= static_cast<float>(mean[k]);

    auto frames = [&](double seconds) { return static_cast<std::size_t>(std::lround(seconds / config_.frameShift)); };
    const std::size_t limit = static_cast<std::size_t>(config_.maxWindows);
    // The second term is the speech length divided by the window limit, rounded up: 600000 speech
    // frames with a limit of 6000 give a hop of 100 instead of 75. It is at least 1, so the hop
    // stays positive even if the configured one rounds to zero.
    const std::size_t hop = std::max(frames(config_.windowHop), (speech.size() + limit - 1) / limit);
    std::vector<Window> windows = makeWindows(speech.size(), frames(config_.windowLength), hop);
    std::vector<int> windowLabels(windows.size(), 0);
    // A single window would be normalised against itself and become all zeros, so it just keeps
    // label 0.
    if (windows.size() > 1) {
        std::vector<float> vectors = embed(features, speech, windows);
        windowLabels = clusterAverageLinkage(vectors, windows.size(), 2 * features.dims, config_.linkageThreshold);
    }
    std::vector<int> labels = frameLabels(speech.size(), windows, windowLabels);
    int clusters = relabel(labels);
    // In frames. With the defaults the fixed 200 frames apply up to about 6667 speech frames;
    // 10000 speech frames raise the minimum to 300.
    const double minimum = std::max(config_.minClusterSeconds / config_.frameShift,
                                    config_.minClusterShare * static_cast<double>(speech.size()));
    if (clusters > 1) {
        mergeByBic(labels, clusterStats(features, speech, labels, clusters), config_, minimum);
        // Merging leaves gaps in the numbering, and the next steps size their tables by the
        // cluster count.
        clusters = relabel(labels);
    }
    if (clusters > 1) {
        resegment(labels, clusters, features, speech, config_, config_.resegmentPasses);
        dissolveStrayClusters(labels, clusters, features, speech, config_, minimum);
        clusters = relabel(labels);
    }

    // Runs of one label over contiguous speech frames become segments.
    const double shift = config_.frameShift;
    std::size_t runStart = 0;
    for (std::size_t q = 1; q <= speech.size(); ++q) {
        // The end test comes first so that speech[q] and labels[q] are not read past the end.
        bool breaks = q == speech.size() || speech[q] != speech[q - 1] + 1 || labels[q] != labels[runStart];
        if (!breaks) continue;
        // The end is exclusive, hence the added frame: frames 100 to 149 at 10 ms become 1.00 to
        // 1.50 s. Since labels follow first appearance, the first voice heard is S0.
        result.segments.push_back({"S" + std::to_string(labels[runStart]), static_cast<float>(speech[runStart] * shift),
                                   static_cast<float>((speech[q - 1] + 1) * shift)});
        runStart = q;
    }
    return result;
}

}  // namespace quorvel::diarization
