#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::TranscriptOutputGuard {

// Why a cleaned text may not replace the spoken one.
struct Rejection {
    enum class Kind { collapsed, ballooned, metaReply, negationChanged, empty };

    Kind kind = Kind::empty;
    double ratio = 0;     // collapsed, ballooned: output length / input length
    std::string matched;  // metaReply: the phrase the output begins with
    int input = 0;        // negationChanged: negations of the input
    int output = 0;       // negationChanged: negations of the output

    static Rejection collapsed(double ratio) { return {Kind::collapsed, ratio, {}, 0, 0}; }
    static Rejection ballooned(double ratio) { return {Kind::ballooned, ratio, {}, 0, 0}; }
    static Rejection metaReply(std::string matched) { return {Kind::metaReply, 0, std::move(matched), 0, 0}; }
    static Rejection negationChanged(int input, int output) { return {Kind::negationChanged, 0, {}, input, output}; }
    static Rejection empty() { return {}; }

    // The case and its labelled payload, e.g. negationChanged(input: 1, output: 0).
    std::string description() const;
    bool operator==(const Rejection& other) const = default;
};

// The refusal of the first failing test (empty, meta reply, negations, length), or nothing when
// `output` may replace `input`.
std::optional<Rejection> check(std::string_view output, std::string_view input);

// Runs of letters and the plain apostrophe; everything else (digits too) separates.
std::vector<std::string> words(std::string_view text);

// Apostrophe variants read as "'", lower case, white space collapsed to single spaces.
std::string normalized(std::string_view text);

// The meta-reply phrase that the output begins with, when it keeps too little of the input.
std::optional<std::string> metaReplyPrefix(std::string_view output, std::string_view input);

int negationCount(std::string_view text);

// Share of the input's distinct words that the output keeps; 0 when the input has none.
double wordOverlap(std::string_view output, std::string_view of);

}  // namespace quorvel::TranscriptOutputGuard
