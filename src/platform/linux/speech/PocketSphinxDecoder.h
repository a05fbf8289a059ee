#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/SpeechDecoder.h"
#include "platform/linux/speech/SpeechFrontEnd.h"

struct ps_decoder_s;
struct cmd_ln_s;

namespace quorvel {

// The files of one pocketsphinx language model.
struct PocketSphinxModel {
    std::filesystem::path acousticModel;  // folder
    std::filesystem::path dictionary;
    std::filesystem::path languageModel;
};

// Recogniser options on top of the library's own defaults ("-beam" → "1e-40", ...).
using PocketSphinxOptions = std::vector<std::pair<std::string, std::string>>;

struct PocketSphinxSettings {
    PocketSphinxOptions options;
    // Numeric and yes/no search options (beams, pruning, passes) of a second, cheaper search used from the next
    // utterance on while decoding is behind live audio; empty: no second search.
    PocketSphinxOptions catchUp;
    // None: the audio reaches the recogniser as it came.
    std::optional<SpeechFrontEnd::Options> frontEnd;
};

// pocketsphinx 0.8 over one model, with its own voice activity detection, behind an optional
// front end. Word times count from the decoder's first sample, across utterances. While the
// backlog is high and growing it switches to the cheaper search at utterance starts (and asks
// for an utterance to end when far behind), and back once it has caught up.
class PocketSphinxDecoder final : public SpeechDecoder {
public:
    // Loads the model (about a second); throws SpeechDecoderError.
    explicit PocketSphinxDecoder(const PocketSphinxModel& model, const PocketSphinxSettings& settings = {});
    ~PocketSphinxDecoder() override;
    PocketSphinxDecoder(const PocketSphinxDecoder&) = delete;
    PocketSphinxDecoder& operator=(const PocketSphinxDecoder&) = delete;

    double sampleRate() const override { return sampleRate_; }
    void startUtterance() override;
    void process(std::span<const std::int16_t> samples) override;
    bool inSpeech() const override;
    std::string partialText() override;
    Result endUtterance() override;
    void noteBacklog(double seconds) override;
    bool wantsUtteranceEnd() const override;

    bool isCatchingUp() const { return usingCatchUp_; }
    const SpeechFrontEnd* frontEnd() const { return frontEnd_.get(); }

private:
    void chooseSearch();

    cmd_ln_s* config_ = nullptr;
    ps_decoder_s* decoder_ = nullptr;
    double sampleRate_ = 16000;
    double frameRate_ = 100;
    bool inUtterance_ = false;
    bool utteranceHasSpeech_ = false;
    std::unique_ptr<SpeechFrontEnd> frontEnd_;
    std::vector<std::int16_t> filtered_;
    std::string fullSearch_;
    bool hasCatchUp_ = false;
    bool usingCatchUp_ = false;
    bool behind_ = false;
    double backlog_ = 0;
    std::optional<std::pair<std::chrono::steady_clock::time_point, double>> lastCheck_;  // and the backlog then
    bool growing_ = false;
    bool reportedNarrowband_ = false;
};

}  // namespace quorvel
