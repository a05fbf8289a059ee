#include "diarization/FeatureExtractor.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

namespace quorvel::diarization {
namespace {

// FFTW's planner is not thread-safe; executing a plan is.
std::mutex& plannerMutex() {
    static std::mutex mutex;
    return mutex;
}

double hzToMel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

}  // namespace

struct FeatureExtractor::Fft {
    explicit Fft(int size) : size(size) {
        in = fftwf_alloc_real(static_cast<std::size_t>(size));
        out = fftwf_alloc_complex(static_cast<std::size_t>(size / 2 + 1));
        std::lock_guard lock(plannerMutex());
        plan = fftwf_plan_dft_r2c_1d(size, in, out, FFTW_ESTIMATE);
    }
    ~Fft() {
        {
            std::lock_guard lock(plannerMutex());
            fftwf_destroy_plan(plan);
        }
        fftwf_free(in);
        fftwf_free(out);
    }
    int size;
    float* in;
    fftwf_complex* out;
    fftwf_plan plan;
};

FeatureExtractor::FeatureExtractor(const DiarizerConfig& config)
    : fft_(std::make_unique<Fft>(config.fftSize)),
      frameLength_(static_cast<int>(std::lround(config.frameLength * config.sampleRate))),
      frameShift_(static_cast<int>(std::lround(config.frameShift * config.sampleRate))),
      bins_(config.fftSize / 2 + 1),
      preEmphasis_(config.preEmphasis) {
    window_.resize(static_cast<std::size_t>(frameLength_));
    for (int i = 0; i < frameLength_; ++i) {
        window_[static_cast<std::size_t>(i)] =
            static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / (frameLength_ - 1)));
    }

    // Triangular mel filters over the FFT bins.
    double low = hzToMel(config.melLowHz);
    double high = hzToMel(std::min(config.melHighHz, config.sampleRate / 2.0));
    double binHz = static_cast<double>(config.sampleRate) / config.fftSize;
    mel_.resize(static_cast<std::size_t>(config.melBands));
    for (int band = 0; band < config.melBands; ++band) {
        double left = low + (high - low) * band / (config.melBands + 1);
        double centre = low + (high - low) * (band + 1) / (config.melBands + 1);
        double right = low + (high - low) * (band + 2) / (config.melBands + 1);
        for (int bin = 1; bin < bins_; ++bin) {
            double mel = hzToMel(bin * binHz);
            double weight = 0.0;
            if (mel > left && mel <= centre) weight = (mel - left) / (centre - left);
            else if (mel > centre && mel < right) weight = (right - mel) / (right - centre);
            if (weight > 0.0) mel_[static_cast<std::size_t>(band)].emplace_back(bin, static_cast<float>(weight));
        }
    }

    // Orthonormal DCT-II rows 1..cepstra.
    features_.dims = config.cepstra;
    dct_.resize(static_cast<std::size_t>(config.cepstra * config.melBands));
    double scale = std::sqrt(2.0 / config.melBands);
    for (int k = 0; k < config.cepstra; ++k) {
        for (int n = 0; n < config.melBands; ++n) {
            dct_[static_cast<std::size_t>(k * config.melBands + n)] =
                static_cast<float>(scale * std::cos(std::numbers::pi * (k + 1) * (n + 0.5) / config.melBands));
        }
    }
    scratch_.resize(static_cast<std::size_t>(frameLength_));
    logMel_.resize(static_cast<std::size_t>(config.melBands));
}

FeatureExtractor::~FeatureExtractor() = default;

void FeatureExtractor::push(const float* samples, std::size_t count) {
    pending_.insert(pending_.end(), samples, samples + count);
    auto length = static_cast<std::size_t>(frameLength_);
    auto shift = static_cast<std::size_t>(frameShift_);
    while (pending_.size() - pendingStart_ >= length) {
        computeFrame(pending_.data() + pendingStart_);
        pendingStart_ += shift;
    }
    // Drop consumed samples now and then rather than on every chunk.
    if (pendingStart_ > 1 << 16) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_));
        pendingStart_ = 0;
    }
}

void FeatureExtractor::computeFrame(const float* samples) {
    const int n = frameLength_;
    double mean = 0.0;
    for (int i = 0; i < n; ++i) mean += samples[i];
    mean /= n;
    double energy = 0.0;
    for (int i = 0; i < n; ++i) {
        float x = samples[i] - static_cast<float>(mean);
        scratch_[static_cast<std::size_t>(i)] = x;
        energy += static_cast<double>(x) * x;
    }
    features_.energyDb.push_back(static_cast<float>(10.0 * std::log10(energy / n + 1e-10)));

    float* in = fft_->in;
    for (int i = n - 1; i > 0; --i) {
        in[i] = (scratch_[static_cast<std::size_t>(i)] - preEmphasis_ * scratch_[static_cast<std::size_t>(i - 1)]) *
                window_[static_cast<std::size_t>(i)];
    }
    in[0] = scratch_[0] * (1.0f - preEmphasis_) * window_[0];
    std::fill(in + n, in + fft_->size, 0.0f);
    fftwf_execute(fft_->plan);

    for (std::size_t band = 0; band < mel_.size(); ++band) {
        double sum = 0.0;
        for (auto [bin, weight] : mel_[band]) {
            const fftwf_complex& c = fft_->out[bin];
            sum += weight * (static_cast<double>(c[0]) * c[0] + static_cast<double>(c[1]) * c[1]);
        }
        logMel_[band] = static_cast<float>(std::log(std::max(sum, 1e-10)));
    }
    const int bands = static_cast<int>(mel_.size());
    for (int k = 0; k < features_.dims; ++k) {
        const float* row = dct_.data() + static_cast<std::size_t>(k * bands);
        float value = 0.0f;
        for (int b = 0; b < bands; ++b) value += row[b] * logMel_[static_cast<std::size_t>(b)];
        features_.cepstra.push_back(value);
    }
}

Features FeatureExtractor::finish() {
    pending_.clear();
    pendingStart_ = 0;
    Features result = std::move(features_);
    features_ = Features{};
    features_.dims = result.dims;
    return result;
}

}  // namespace quorvel::diarization
