#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "audio/AudioSource.h"
#include "core/async/Task.h"

namespace quorvel::TranscriptAI {

// The fixed system prompts.
const std::string& cleanUpPrompt();
const std::string& notesPrompt();
const std::string& mergeNotesPrompt();
std::string partNotesPrompt(int part, int of);

inline constexpr std::size_t kNotesChunkCharacters = 12'000;
inline constexpr const char* kPartSeparator = "\n\n---\n\n";
inline constexpr std::size_t kLiveAnswerTranscriptBudget = 1'800;
inline constexpr double kLanguageConfidence = 0.8;

using CompleteFunction = std::function<Task<std::string>(std::string system, std::string user)>;
// Receives a status text; always called on the main executor.
using ProgressFunction = std::function<void(std::string status)>;

// Through the provider dispatcher.
Task<std::string> complete(std::string system, std::string user);

// As `complete`, but an on-device repetition loop gives the text generated before the loop.
Task<std::string> completeAcceptingLoop(std::string system, std::string user, CompleteFunction complete);

// The cleaned text, or nothing when the output guard refuses the model's answer (the caller
// keeps the spoken text). Provider errors are thrown unchanged.
Task<std::optional<std::string>> cleanUp(std::string spoken);

// Trimmed, and without one pair of surrounding quotation marks when the inner text holds none.
std::string unwrapQuotes(std::string_view answer);

// Lines packed into texts of at most `maxCharacters` (a single longer word stays whole).
std::vector<std::string> chunkLines(const std::vector<std::string>& lines, std::size_t maxCharacters);
// One over-long line broken at spaces.
std::vector<std::string> splitLine(std::string_view line, std::size_t maxCharacters);

// Markdown notes from "Speaker: text" lines: one request, or one per part and a merge.
Task<std::string> writeMeetingNotesFromLines(std::vector<std::string> lines, CompleteFunction complete,
                                             ProgressFunction progress);

// For meeting turns: anything with `speaker`, `text` and an optional `cleanedText`.
template <class Turns>
Task<std::string> writeMeetingNotes(const Turns& turns, CompleteFunction complete, ProgressFunction progress) {
    std::vector<std::string> lines;
    for (const auto& turn : turns) {
        std::string said;
        if constexpr (std::is_convertible_v<decltype(turn.cleanedText), std::string>) {
            said = turn.cleanedText.empty() ? std::string(turn.text) : std::string(turn.cleanedText);
        } else {
            said = turn.cleanedText ? std::string(*turn.cleanedText) : std::string(turn.text);
        }
        lines.push_back(std::string(turn.speaker) + ": " + said);
    }
    return writeMeetingNotesFromLines(std::move(lines), std::move(complete), std::move(progress));
}

struct LiveAnswerSegment {
    AudioSource source;
    std::string text;
};

// The user message of a live-answer request: the latest exchange, the user's notes and the
// language to reply in.
std::string liveAnswerMessage(const std::vector<LiveAnswerSegment>& segments, std::string_view notes,
                              const std::optional<std::string>& localeIdentifier);

// For transcript segments: anything with `source` and `text`, oldest first.
template <class Segments>
std::string liveAnswerMessage(const Segments& segments, std::string_view notes,
                              const std::optional<std::string>& localeIdentifier) {
    std::vector<LiveAnswerSegment> plain;
    for (const auto& segment : segments) plain.push_back({segment.source, std::string(segment.text)});
    return liveAnswerMessage(plain, notes, localeIdentifier);
}

// The English name of the text's language among English, German and the locale's language, when
// the recogniser is at least 0.8 sure; nothing otherwise.
std::optional<std::string> replyLanguage(std::string_view text, const std::optional<std::string>& localeIdentifier);

}  // namespace quorvel::TranscriptAI
