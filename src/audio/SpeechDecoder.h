#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace quorvel {

class SpeechDecoderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The platform's speech decoder for one stream of 16-bit mono audio, with its own voice
// activity detection. Used from one thread at a time. Times are seconds from the first sample
// the decoder processed. Every operation may throw SpeechDecoderError.
class SpeechDecoder {
public:
    struct Result {
        std::string text;  // words only, without silence and filler marks
        double start = 0;  // first word's start
        double end = 0;    // last word's end
    };

    virtual ~SpeechDecoder() = default;
    virtual double sampleRate() const = 0;
    virtual void startUtterance() = 0;
    virtual void process(std::span<const std::int16_t> samples) = 0;
    // Whether the audio processed last is speech.
    virtual bool inSpeech() const = 0;
    // The whole utterance so far; may change words already given.
    virtual std::string partialText() = 0;
    virtual Result endUtterance() = 0;
};

}  // namespace quorvel
