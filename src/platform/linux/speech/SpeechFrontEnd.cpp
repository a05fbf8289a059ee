#include "platform/linux/speech/SpeechFrontEnd.h"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorvel {
namespace {

constexpr double kFrameSeconds = 0.02;
// The floor follows a quieter frame at once and a louder one slowly (minimum tracking), so speech
// does not lift it but a noise that starts does within seconds.
constexpr double kFloorRisePerFrame = 0.04;  // 2 dB per second
// A frame this far above the floor is speech, for the band check.
constexpr double kSpeechAboveFloorDb = 15;
constexpr int kSpeechFramesToDecideBand = 100;  // two seconds
// The floor is trusted once this much audio was measured.
constexpr int kFramesToJudgeFloor = 15;  // 0.3 s
// A frame is measured when at least this share of its samples is not exactly zero.
constexpr double kFewestLiveShare = 0.05;
// Wideband speech has a few percent of its energy above 4 kHz; an 8 kHz device has none.
constexpr double kNarrowbandUpperShare = 1e-3;

// The level of the `live` samples of `frame` that are not zero.
double levelDb(const std::int16_t* frame, std::size_t size, std::size_t live) {
    double sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum += double(frame[i]) * frame[i];
    const double meanSquare = sum / double(live) / (32768.0 * 32768.0);
    return std::max(-120.0, 10 * std::log10(meanSquare + 1e-12));
}

}  // namespace

SpeechFrontEnd::SpeechFrontEnd(int sampleRate, const Options& options)
    : options_(options), frameSize_(std::size_t(sampleRate * kFrameSeconds)), sampleRate_(sampleRate) {
    state_ = speex_preprocess_state_init(int(frameSize_), sampleRate);
    if (state_ == nullptr) throw std::runtime_error("the noise filter could not start");
    int on = 1, off = 0, agc = options_.agc ? 1 : 0;
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_AGC, &agc);
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    int suppress = options_.suppressDb;
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
    int psdSize = 0;
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_GET_PSD_SIZE, &psdSize);
    psd_.resize(std::size_t(std::max(psdSize, 0)));
    pending_.reserve(frameSize_);
    previous_.reserve(frameSize_);
    current_.reserve(frameSize_);
    denoising_ = options_.denoise == Denoise::on;
}

SpeechFrontEnd::~SpeechFrontEnd() { speex_preprocess_state_destroy(state_); }

void SpeechFrontEnd::startUtterance() {
    if (options_.denoise != Denoise::adaptive) return;
    // A session's first utterance starts before anything was measured; with `judgeEarly` it is
    // judged as soon as the room is (mostly before the first word), not left unfiltered.
    judgePending_ = measuredFrames_ < kFramesToJudgeFloor && options_.judgeEarly;
    denoising_ = measuredFrames_ >= kFramesToJudgeFloor && floorDb_ > options_.noisyFloorDb;
}

void SpeechFrontEnd::measure(const std::int16_t* frame) {
    // Zeros say nothing about the room: taken as a measurement, a filled gap would switch the
    // filter off in a noisy room for the half minute the floor needs to climb back. A gap seldom
    // starts or ends on a frame, so the level is that of the other samples, and a frame with too
    // few of them to measure (a sample of the room among zeros) is left out.
    const auto live = std::size_t(std::count_if(frame, frame + frameSize_, [](std::int16_t s) { return s != 0; }));
    if (live == 0 || double(live) < double(frameSize_) * kFewestLiveShare) return;
    const double level = levelDb(frame, frameSize_, live);
    if (measuredFrames_ == 0 || level < floorDb_) floorDb_ = level;
    else floorDb_ = std::min(level, floorDb_ + kFloorRisePerFrame);
    ++measuredFrames_;
    if (judgePending_ && measuredFrames_ >= kFramesToJudgeFloor) {
        judgePending_ = false;
        denoising_ = floorDb_ > options_.noisyFloorDb;
    }
    if (bandDecided_ || psd_.empty() || level < floorDb_ + kSpeechAboveFloorDb) return;
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_GET_PSD, psd_.data());
    const std::size_t upperFrom = psd_.size() * 4000 / std::size_t(sampleRate_ / 2);
    for (std::size_t i = 0; i < psd_.size(); ++i) {
        totalEnergy_ += double(psd_[i]);
        if (i >= upperFrom) upperEnergy_ += double(psd_[i]);
    }
    if (++speechFrames_ >= kSpeechFramesToDecideBand) {
        bandDecided_ = true;
        narrowband_ = totalEnergy_ > 0 && upperEnergy_ / totalEnergy_ < kNarrowbandUpperShare;
    }
}

void SpeechFrontEnd::runFrame(std::int16_t* frame, bool measured, std::size_t emitted, std::vector<std::int16_t>& out) {
    if (narrowband_ && options_.narrowbandFillDb < 0) {
        // An upper band of digital silence is far from anything the model was trained on.
        const double amplitude = 32768.0 * std::pow(10.0, options_.narrowbandFillDb / 20) * std::sqrt(3.0);
        for (std::size_t i = 0; i < frameSize_; ++i) {
            noiseSeed_ = noiseSeed_ * 1664525u + 1013904223u;
            const double uniform = double(noiseSeed_ >> 8) / double(1u << 24) * 2 - 1;
            frame[i] = std::int16_t(std::clamp(double(frame[i]) + amplitude * uniform, -32768.0, 32767.0));
        }
    }
    // The filter runs on every frame so its noise estimate is current when it is switched on;
    // the floor is measured on the input, not on what the filter lets through.
    current_.assign(frame, frame + frameSize_);
    // speexdsp hands back the frame before this one (its window spans both), so the unfiltered
    // path is held back a frame too: switching neither repeats nor drops audio.
    speex_preprocess_run(state_, frame);
    if (measured) measure(current_.data());
    if (hasPrevious_) {
        const std::int16_t* source = denoising_ ? frame : previous_.data();
        out.insert(out.end(), source, source + std::ptrdiff_t(emitted));
    }
    std::swap(previous_, current_);
    hasPrevious_ = true;
}

void SpeechFrontEnd::process(std::span<const std::int16_t> samples, std::vector<std::int16_t>& out) {
    for (std::int16_t sample : samples) {
        pending_.push_back(sample);
        if (pending_.size() == frameSize_) {
            runFrame(pending_.data(), true, frameSize_, out);
            pending_.clear();
        }
    }
}

void SpeechFrontEnd::flush(std::vector<std::int16_t>& out) {
    const std::size_t count = pending_.size();
    // Zero padding is not the room's noise: frames that hold any are not measured.
    pending_.resize(frameSize_, 0);
    if (hasPrevious_ || count > 0) runFrame(pending_.data(), false, frameSize_, out);
    if (count > 0) {
        std::fill(pending_.begin(), pending_.end(), std::int16_t(0));
        runFrame(pending_.data(), false, count, out);
    }
    pending_.clear();
    hasPrevious_ = false;
}

}  // namespace quorvel
