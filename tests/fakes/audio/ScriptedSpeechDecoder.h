#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <string>

#include "audio/SpeechDecoder.h"

namespace quorvel {

// A decoder whose voice activity is loudness (any sample above `threshold` in a chunk is
// speech) and whose utterances say the scripted texts in order.
class ScriptedSpeechDecoder final : public SpeechDecoder {
public:
    struct Script {
        std::deque<std::string> utterances;
        std::int64_t failAfterSamples = -1;  // process() throws once this many samples were processed
        bool failOnEnd = false;
        int startedUtterances = 0;
        int endedUtterances = 0;
        std::int64_t processedSamples = 0;
        // When set, process() waits for it: a decoder far slower than the audio.
        std::shared_future<void> hold;
    };

    explicit ScriptedSpeechDecoder(std::shared_ptr<Script> script, double rate = 16000)
        : script_(std::move(script)), rate_(rate) {}

    double sampleRate() const override { return rate_; }
    void startUtterance() override {
        ++script_->startedUtterances;
        inUtterance_ = false;
    }
    void process(std::span<const std::int16_t> samples) override {
        if (script_->hold.valid()) script_->hold.wait();
        if (script_->failAfterSamples >= 0 && processed_ >= script_->failAfterSamples)
            throw SpeechDecoderError("the decoder lost its model");
        bool loud = false;
        for (std::int16_t s : samples) loud = loud || std::abs(int(s)) > kThreshold;
        const double chunkStart = double(processed_) / rate_;
        processed_ += std::int64_t(samples.size());
        script_->processedSamples = processed_;
        inSpeech_ = loud;
        if (loud) {
            if (!inUtterance_) start_ = chunkStart;
            inUtterance_ = true;
            end_ = double(processed_) / rate_;
        }
    }
    bool inSpeech() const override { return inSpeech_; }
    std::string partialText() override {
        return inUtterance_ && !script_->utterances.empty() ? script_->utterances.front() : std::string();
    }
    Result endUtterance() override {
        ++script_->endedUtterances;
        if (script_->failOnEnd) throw SpeechDecoderError("finalising failed");
        Result result;
        if (inUtterance_ && !script_->utterances.empty()) {
            result = {script_->utterances.front(), start_, end_};
            script_->utterances.pop_front();
        }
        inUtterance_ = false;
        return result;
    }

    static constexpr int kThreshold = 1000;

private:
    std::shared_ptr<Script> script_;
    double rate_;
    std::int64_t processed_ = 0;
    bool inSpeech_ = false;
    bool inUtterance_ = false;
    double start_ = 0;
    double end_ = 0;
};

}  // namespace quorvel
