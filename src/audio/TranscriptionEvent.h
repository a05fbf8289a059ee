#pragma once

#include <string>

namespace quorvel {

// What a speech engine reports. Times are seconds on the pipeline's frame clock.
struct TranscriptionEvent {
    enum class Kind {
        volatileText,  // the current, still changing text of the utterance in progress (may be empty)
        final,         // one finished stretch of speech; always followed by an empty volatileText
        failed,        // recognition ended with an error; nothing follows
    };

    Kind kind = Kind::volatileText;
    std::string text;  // the message for `failed`
    double start = 0;
    double end = 0;

    static TranscriptionEvent makeVolatile(std::string text) { return {Kind::volatileText, std::move(text), 0, 0}; }
    static TranscriptionEvent makeFinal(std::string text, double start, double end) {
        return {Kind::final, std::move(text), start, end};
    }
    static TranscriptionEvent makeFailed(std::string message) { return {Kind::failed, std::move(message), 0, 0}; }

    bool isVolatile() const { return kind == Kind::volatileText; }
    bool isFinal() const { return kind == Kind::final; }
    bool isFailed() const { return kind == Kind::failed; }

    bool operator==(const TranscriptionEvent&) const = default;
};

}  // namespace quorvel
