#include "platform/linux/speech/PocketSphinxDecoder.h"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include <mutex>
#include <type_traits>
#include <vector>

#include "core/Logger.h"

namespace quorvel {
namespace {

static_assert(std::is_same_v<mfcc_t, float>, "the library is built with floating-point features");

const Logger& log() {
    static const Logger logger("PocketSphinx");
    return logger;
}

// Silence, sentence marks and fillers ("<sil>", "</s>", "[NOISE]", "+UH+") are not words.
bool isWord(const char* word) {
    return word != nullptr && word[0] != '\0' && word[0] != '<' && word[0] != '[' && word[0] != '+';
}

// The library logs into one process-wide stream from every decoder's thread. It is switched off
// once, before the first decoder; a "-logfn" per decoder would close that stream under the
// decoders already running.
void silenceLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] { err_set_logfp(nullptr); });
}

}  // namespace

PocketSphinxDecoder::PocketSphinxDecoder(const PocketSphinxModel& model, const PocketSphinxSettings& settings) {
    silenceLibraryLog();
    const std::string hmm = model.acousticModel.string();
    const std::string dict = model.dictionary.string();
    const std::string lm = model.languageModel.string();
    std::vector<const char*> args{"quorvel", "-hmm", hmm.c_str(), "-dict", dict.c_str(), "-lm", lm.c_str()};
    for (const auto& [name, value] : settings.options) {
        args.push_back(name.c_str());
        args.push_back(value.c_str());
    }
    config_ = cmd_ln_parse_r(nullptr, ps_args(), int(args.size()), const_cast<char**>(args.data()), TRUE);
    if (config_ == nullptr) throw SpeechDecoderError("the speech model's settings were refused");
    decoder_ = ps_init(config_);
    if (decoder_ == nullptr) {
        cmd_ln_free_r(config_);
        throw SpeechDecoderError("the speech model could not be loaded");
    }
    sampleRate_ = cmd_ln_float32_r(config_, "-samprate");
    frameRate_ = cmd_ln_int32_r(config_, "-frate");
    if (!(frameRate_ > 0)) frameRate_ = 100;
    try {
        if (settings.frontEnd) frontEnd_ = std::make_unique<SpeechFrontEnd>(int(sampleRate_), *settings.frontEnd);
    } catch (const std::exception& error) {
        ps_free(decoder_);
        cmd_ln_free_r(config_);
        throw SpeechDecoderError(error.what());
    }
}

PocketSphinxDecoder::~PocketSphinxDecoder() {
    if (inUtterance_) ps_end_utt(decoder_);
    ps_free(decoder_);
    cmd_ln_free_r(config_);
}

// The live cepstral mean moves at the end of every utterance. An utterance of room noise alone
// (the voice detector wakes on it before the first words) would pull it to the noise's mean, and
// the next utterance — the user's first words — would be decoded against it, mostly wrong.
void PocketSphinxDecoder::startUtterance() {
    if (cmn_t* cmn = ps_get_feat(decoder_)->cmn_struct) {
        cepstralMean_.resize(std::size_t(cmn->veclen));
        cmn_live_get(cmn, cepstralMean_.data());
    }
    if (frontEnd_) frontEnd_->startUtterance();
    if (ps_start_utt(decoder_) < 0) throw SpeechDecoderError("the recognizer could not start listening");
    inUtterance_ = true;
}

void PocketSphinxDecoder::process(std::span<const std::int16_t> samples) {
    if (frontEnd_) {
        filtered_.clear();
        frontEnd_->process(samples, filtered_);
        samples = filtered_;
        if (frontEnd_->isNarrowband() && !reportedNarrowband_) {
            reportedNarrowband_ = true;
            log().info("The audio has nothing above 4 kHz (a narrowband device); expect more wrong words");
        }
    }
    if (ps_process_raw(decoder_, samples.data(), samples.size(), FALSE, FALSE) < 0)
        throw SpeechDecoderError("the recognizer could not process the audio");
}

bool PocketSphinxDecoder::inSpeech() const { return ps_get_in_speech(decoder_) != 0; }

std::string PocketSphinxDecoder::partialText() {
    int32 score = 0;
    const char* hypothesis = ps_get_hyp(decoder_, &score);
    return hypothesis ? hypothesis : "";
}

SpeechDecoder::Result PocketSphinxDecoder::endUtterance() {
    if (frontEnd_) {
        filtered_.clear();
        frontEnd_->flush(filtered_);
        if (!filtered_.empty() && ps_process_raw(decoder_, filtered_.data(), filtered_.size(), FALSE, FALSE) < 0)
            throw SpeechDecoderError("the recognizer could not process the audio");
    }
    inUtterance_ = false;
    if (ps_end_utt(decoder_) < 0) throw SpeechDecoderError("the recognizer could not finish the utterance");
    Result result;
    int32 score = 0;
    if (const char* hypothesis = ps_get_hyp(decoder_, &score)) result.text = hypothesis;
    bool first = true;
    for (ps_seg_t* segment = ps_seg_iter(decoder_); segment != nullptr; segment = ps_seg_next(segment)) {
        if (!isWord(ps_seg_word(segment))) continue;
        int startFrame = 0, endFrame = 0;
        ps_seg_frames(segment, &startFrame, &endFrame);
        if (first) result.start = double(startFrame) / frameRate_;
        first = false;
        result.end = double(endFrame + 1) / frameRate_;
    }
    cmn_t* cmn = ps_get_feat(decoder_)->cmn_struct;
    if (first && cmn != nullptr && cepstralMean_.size() == std::size_t(cmn->veclen))
        cmn_live_set(cmn, cepstralMean_.data());
    return result;
}

}  // namespace quorvel
