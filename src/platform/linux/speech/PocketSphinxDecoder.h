#pragma once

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
    // None: the audio reaches the recogniser as it came.
    std::optional<SpeechFrontEnd::Options> frontEnd;
};

// pocketsphinx 0.8 over one model, with its own voice activity detection, behind an optional
// front end. Word times count from the decoder's first sample, across utterances.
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

private:
    cmd_ln_s* config_ = nullptr;
    ps_decoder_s* decoder_ = nullptr;
    double sampleRate_ = 16000;
    double frameRate_ = 100;
    bool inUtterance_ = false;
    std::unique_ptr<SpeechFrontEnd> frontEnd_;
    std::vector<std::int16_t> filtered_;
    std::vector<float> cepstralMean_;  // before the current utterance
    bool reportedNarrowband_ = false;
};

}  // namespace quorvel
