#include "ai/TranscriptAI.h"

#include <array>
#include <utility>

#include "ai/AIProvider.h"
#include "ai/LanguageRecognizer.h"
#include "ai/MLXServiceError.h"
#include "ai/TranscriptOutputGuard.h"
#include "core/Logger.h"
#include "core/Text.h"

namespace quorvel::TranscriptAI {

namespace {

const Logger& log() {
    static const Logger logger("TranscriptAI");
    return logger;
}

struct QuotePair {
    std::string_view opening;
    std::string_view closing;
};
constexpr std::array<QuotePair, 3> kQuotePairs = {{
    {"\"", "\""},
    {"\u201C", "\u201D"},
    {"\u201E", "\u201C"},
}};

// Runs `progress` on the main executor and comes back before the announced request is sent.
Task<void> announce(const ProgressFunction& progress, std::string status) {
    if (!progress) co_return;
    Executor* home = currentExecutor();
    if (home == nullptr || home == &mainExecutor()) {
        progress(std::move(status));
        co_return;
    }
    co_await switchTo(mainExecutor());
    progress(std::move(status));
    co_await switchTo(*home);
}

}  // namespace

Task<std::string> complete(std::string system, std::string user) {
    co_return co_await AIProvider::complete(std::move(system), std::move(user));
}

Task<std::string> completeAcceptingLoop(std::string system, std::string user, CompleteFunction completion) {
    try {
        co_return co_await completion(std::move(system), std::move(user));
    } catch (const MLXServiceError& error) {
        if (error.kind() != MLXServiceError::Kind::repetitionLoop) throw;
        co_return error.partial();
    }
}

Task<std::optional<std::string>> cleanUp(std::string spoken) {
    std::string system = cleanUpPrompt();
    std::string user = spoken;
    std::string answer = co_await AIProvider::complete(std::move(system), std::move(user));
    std::string cleaned = unwrapQuotes(answer);
    if (auto rejection = TranscriptOutputGuard::check(cleaned, spoken)) {
        log().error("Cleanup rejected: %{public}s", pub(rejection->description()));
        co_return std::nullopt;
    }
    co_return cleaned;
}

std::string unwrapQuotes(std::string_view answer) {
    const std::string trimmed = text::trimWhitespaceAndNewlines(answer);
    if (text::graphemeCount(trimmed) <= 2) return trimmed;
    for (const auto& [opening, closing] : kQuotePairs) {
        if (!trimmed.starts_with(opening) || !trimmed.ends_with(closing)) continue;
        if (trimmed.size() < opening.size() + closing.size()) continue;
        const std::string_view inner =
            std::string_view(trimmed).substr(opening.size(), trimmed.size() - opening.size() - closing.size());
        if (inner.find(opening) != std::string_view::npos || inner.find(closing) != std::string_view::npos) continue;
        return text::trimWhitespaceAndNewlines(inner);
    }
    return trimmed;
}

namespace {

// Greedy packing shared by line splitting and chunking: pieces joined by `separator` into texts of
// at most `limit` characters; a piece longer than the limit stands alone.
class GreedyPacker {
public:
    GreedyPacker(char separator, std::size_t limit) : separator_(separator), limit_(limit) {}

    void add(std::string_view piece) {
        const std::size_t pieceLength = text::graphemeCount(piece);
        if (!current_.empty() && length_ + 1 + pieceLength > limit_) flush();
        if (!current_.empty()) {
            current_ += separator_;
            length_ += 1;
        }
        current_ += piece;
        length_ += pieceLength;
    }

    std::vector<std::string> finish() {
        flush();
        return std::move(packed_);
    }

private:
    void flush() {
        if (!current_.empty()) packed_.push_back(std::move(current_));
        current_.clear();
        length_ = 0;
    }

    char separator_;
    std::size_t limit_;
    std::vector<std::string> packed_;
    std::string current_;
    std::size_t length_ = 0;
};

}  // namespace

std::vector<std::string> splitLine(std::string_view line, std::size_t maxCharacters) {
    if (text::graphemeCount(line) <= maxCharacters) return {std::string(line)};
    // Every space splits, so runs of spaces give empty words, which are kept.
    GreedyPacker packer(' ', maxCharacters);
    std::size_t start = 0;
    while (true) {
        const std::size_t space = line.find(' ', start);
        packer.add(line.substr(start, space == std::string_view::npos ? line.npos : space - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return packer.finish();
}

std::vector<std::string> chunkLines(const std::vector<std::string>& lines, std::size_t maxCharacters) {
    GreedyPacker packer('\n', maxCharacters);
    for (const std::string& line : lines) {
        for (const std::string& piece : splitLine(line, maxCharacters)) packer.add(piece);
    }
    return packer.finish();
}

// (Every awaited call below takes named values: GCC 12 mishandles temporaries inside co_await
// expressions.)
Task<std::string> writeMeetingNotesFromLines(std::vector<std::string> lines, CompleteFunction completion,
                                             ProgressFunction progress) {
    const std::vector<std::string> chunks = chunkLines(lines, kNotesChunkCharacters);
    if (chunks.size() < 2) {
        std::string status = "Writing summary\u2026";
        co_await announce(progress, std::move(status));
        std::string system = notesPrompt();
        std::string user = chunks.empty() ? std::string() : chunks.front();
        co_return co_await completeAcceptingLoop(std::move(system), std::move(user), completion);
    }

    const int count = static_cast<int>(chunks.size());
    std::string joined;
    for (int part = 1; part <= count; ++part) {
        std::string status =
            "Writing summary (part " + std::to_string(part) + " of " + std::to_string(count) + ")\u2026";
        co_await announce(progress, std::move(status));
        std::string system = partNotesPrompt(part, count);
        std::string user = chunks[part - 1];
        std::string notes = co_await completeAcceptingLoop(std::move(system), std::move(user), completion);
        if (part > 1) joined += kPartSeparator;
        joined += notes;
    }
    std::string status = "Writing summary (merging parts)\u2026";
    co_await announce(progress, std::move(status));
    std::string system = mergeNotesPrompt();
    co_return co_await completeAcceptingLoop(std::move(system), std::move(joined), completion);
}

std::string liveAnswerMessage(const std::vector<LiveAnswerSegment>& segments, std::string_view notes,
                              const std::optional<std::string>& localeIdentifier) {
    std::vector<LiveAnswerSegment> blocks;
    for (const auto& segment : segments) {
        if (!blocks.empty() && blocks.back().source == segment.source) {
            blocks.back().text += ' ';
            blocks.back().text += segment.text;
        } else {
            blocks.push_back(segment);
        }
    }

    std::vector<std::string> taken;  // newest first
    std::size_t total = 0;
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        std::string line = std::string(it->source == AudioSource::microphone ? "Me" : "Them") + ": " + it->text;
        const std::size_t length = text::graphemeCount(line) + 1;
        if (total + length > kLiveAnswerTranscriptBudget && !taken.empty()) break;
        total += length;
        taken.push_back(std::move(line));
    }

    std::string message = "Transcript:\n";
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        if (it != taken.rbegin()) message += '\n';
        message += *it;
    }
    if (!blocks.empty()) {
        if (auto language = replyLanguage(blocks.back().text, localeIdentifier)) {
            message += "\n\nReply in " + *language + ".";
        }
    }
    const std::string trimmedNotes = text::trimWhitespaceAndNewlines(notes);
    if (trimmedNotes.empty()) return message;
    return "My notes:\n" + trimmedNotes + "\n\n" + message;
}

std::optional<std::string> replyLanguage(std::string_view input, const std::optional<std::string>& localeIdentifier) {
    std::vector<std::string> allowed = {"en", "de"};
    if (localeIdentifier) {
        const std::string code = LanguageRecognizer::languageCode(*localeIdentifier);
        if (!code.empty()) allowed.push_back(code);
    }
    const auto hypothesis = LanguageRecognizer::dominantLanguage(input, allowed);
    if (!hypothesis || hypothesis->probability < kLanguageConfidence) return std::nullopt;
    return LanguageRecognizer::englishName(hypothesis->languageCode);
}

}  // namespace quorvel::TranscriptAI
