#include "platform/linux/speech/PocketSphinxDecoder.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "core/Logger.h"

namespace quorvel {
namespace {

const Logger& log() {
    static const Logger logger("PocketSphinx");
    return logger;
}

// Behind by this much, the next utterance takes the cheaper search; caught up below the second.
constexpr double kBehindSeconds = 1.0;
constexpr double kCaughtUpSeconds = 0.3;
// So far behind, an utterance still on the full search ends at once.
constexpr double kFarBehindSeconds = 2.5;
constexpr const char* kCatchUpSearch = "catch-up";
constexpr auto kGrowthWindow = std::chrono::milliseconds(500);

// Sets a numeric or yes/no option in `config` and returns its previous value.
anytype_t setNumeric(cmd_ln_t* config, const std::string& name, const std::string& value) {
    const arg_t* found = nullptr;
    for (const arg_t* arg = ps_args(); arg->name != nullptr; ++arg)
        if (name == arg->name) found = arg;
    if (found == nullptr || (found->type & (ARG_INTEGER | ARG_FLOATING | ARG_BOOLEAN)) == 0)
        throw SpeechDecoderError("the catch-up search takes only numeric and yes/no options, not " + name);
    anytype_t* slot = cmd_ln_access_r(config, name.c_str());
    const anytype_t previous = *slot;
    if (found->type & ARG_BOOLEAN) slot->i = value == "yes" || value == "true";
    else if (found->type & ARG_INTEGER) slot->i = std::stol(value);
    else slot->fl = std::stod(value);
    return previous;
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
    if (const char* name = ps_get_search(decoder_)) fullSearch_ = name;
    try {
        if (!settings.catchUp.empty()) {
            // A search reads its beams from the configuration when it is made; the second one
            // shares the model, dictionary and language model with the first.
            std::vector<std::pair<std::string, anytype_t>> saved;
            for (const auto& [name, value] : settings.catchUp) saved.emplace_back(name, setNumeric(config_, name, value));
            const int made = ps_set_lm(decoder_, kCatchUpSearch, ps_get_lm(decoder_, fullSearch_.c_str()));
            for (auto it = saved.rbegin(); it != saved.rend(); ++it) *cmd_ln_access_r(config_, it->first.c_str()) = it->second;
            if (made < 0 || ps_set_search(decoder_, fullSearch_.c_str()) < 0)
                throw SpeechDecoderError("the catch-up search could not be made");
            hasCatchUp_ = true;
        }
        if (settings.frontEnd) frontEnd_ = std::make_unique<SpeechFrontEnd>(int(sampleRate_), *settings.frontEnd);
    } catch (const std::exception& error) {
        ps_free(decoder_);
        cmd_ln_free_r(config_);
        if (dynamic_cast<const SpeechDecoderError*>(&error)) throw;
        throw SpeechDecoderError(error.what());
    }
}

PocketSphinxDecoder::~PocketSphinxDecoder() {
    if (inUtterance_) ps_end_utt(decoder_);
    ps_free(decoder_);
    cmd_ln_free_r(config_);
}

void PocketSphinxDecoder::chooseSearch() {
    if (!hasCatchUp_ || behind_ == usingCatchUp_) return;
    if (ps_set_search(decoder_, behind_ ? kCatchUpSearch : fullSearch_.c_str()) < 0)
        throw SpeechDecoderError("the recognizer could not change its search");
    usingCatchUp_ = behind_;
    if (usingCatchUp_) log().info("Recognition is %.1f s behind live audio: pruning harder", backlog_);
    else log().info("Recognition caught up with live audio: full search again");
}

void PocketSphinxDecoder::startUtterance() {
    chooseSearch();
    if (frontEnd_) frontEnd_->startUtterance();
    if (ps_start_utt(decoder_) < 0) throw SpeechDecoderError("the recognizer could not start listening");
    inUtterance_ = true;
    utteranceHasSpeech_ = false;
}

void PocketSphinxDecoder::noteBacklog(double seconds) {
    backlog_ = seconds;
    // A burst of held audio or a file fed at once drains by itself once fed; a backlog that grew
    // over the last half second means live audio arrives faster than it is decoded.
    const auto now = std::chrono::steady_clock::now();
    if (!lastCheck_) {
        lastCheck_.emplace(now, seconds);
    } else if (now - lastCheck_->first >= kGrowthWindow) {
        growing_ = seconds > lastCheck_->second;
        lastCheck_.emplace(now, seconds);
    }
    if (seconds > kBehindSeconds && growing_) behind_ = true;
    else if (seconds < kCaughtUpSeconds) behind_ = false;
}

bool PocketSphinxDecoder::wantsUtteranceEnd() const {
    return hasCatchUp_ && behind_ && !usingCatchUp_ && utteranceHasSpeech_ && backlog_ > kFarBehindSeconds;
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
    if (ps_get_in_speech(decoder_)) utteranceHasSpeech_ = true;
    // Still in the silence before speech: the search can change without cutting anything.
    if (!utteranceHasSpeech_ && hasCatchUp_ && behind_ != usingCatchUp_) {
        ps_end_utt(decoder_);
        inUtterance_ = false;
        startUtterance();
    }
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
    return result;
}

}  // namespace quorvel
