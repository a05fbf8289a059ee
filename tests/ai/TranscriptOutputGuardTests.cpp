#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/TranscriptOutputGuard.h"

namespace quorvel {
namespace {

using TranscriptOutputGuard::Rejection;

std::string describe(const std::optional<Rejection>& r) { return r ? r->description() : "accepted"; }

std::string repeat(const std::string& unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

TEST(TranscriptOutputGuard, ChecksInOrder) {
    struct Case {
        std::string output, input, expected;
    };
    const std::vector<Case> cases = {
        {" \n\t\n ", "anything at all", "empty"},
        {"", "", "empty"},
        {"Sure, here is the cleaned text: I will come tomorrow", "I will come tomorrow", "accepted"},
        {"Sure, here is the text", "please send the report today", "metaReply(matched: \"sure, here\")"},
        {"As an AI, I cannot", "???", "metaReply(matched: \"as an ai\")"},
        {"Here\u2019s the cleaned version", "call me later", "metaReply(matched: \"here's the cleaned\")"},
        {"  The   TRANSCRIPT\nsays hello", "good morning everyone", "metaReply(matched: \"the transcript\")"},
        // The first matching phrase decides: "the transcript" is never tried after "sure, here".
        {"Sure, here the transcript is hello world", "hello world", "accepted"},
        {"I think so", "I don't think so", "negationChanged(input: 1, output: 0)"},
        {"I don\u2019t think so.", "I don't think so", "accepted"},
        {"No, I said no.", "no no no I said no", "accepted"},
        {"Ich habe Zeit.", "ich habe keine Zeit", "negationChanged(input: 1, output: 0)"},
        {"Das ist nicht gut.", "Das ist gut", "negationChanged(input: 0, output: 1)"},
        {"Well, nevertheless.", "well", "negationChanged(input: 0, output: 1)"},
        {"A knot.", "a knot", "accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("output: " + c.output);
        EXPECT_EQ(describe(TranscriptOutputGuard::check(c.output, c.input)), c.expected);
    }
}

TEST(TranscriptOutputGuard, LengthLimits) {
    struct Case {
        std::size_t inputLength, outputLength;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {39, 1, "accepted"},
        {39, 500, "accepted"},
        {100, 39, "collapsed(ratio: 0.39)"},
        {100, 40, "accepted"},
        {100, 200, "accepted"},
        {100, 201, "ballooned(ratio: 2.01)"},
        {150, 210, "accepted"},
        {150, 211, "ballooned(ratio: 1.4066666666666667)"},
        {149, 298, "accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.inputLength) + " -> " + std::to_string(c.outputLength));
        EXPECT_EQ(describe(TranscriptOutputGuard::check(repeat("a", c.outputLength), repeat("b", c.inputLength))),
                  c.expected);
    }
}

// Lengths are user-perceived characters: a decomposed "é" is one, however many bytes it takes.
TEST(TranscriptOutputGuard, LengthCountsGraphemes) {
    const std::string decomposed = "e\u0301";  // e + combining acute accent
    EXPECT_EQ(describe(TranscriptOutputGuard::check(repeat(decomposed, 40), repeat("b", 100))), "accepted");
    EXPECT_EQ(describe(TranscriptOutputGuard::check(repeat(decomposed, 39), repeat("b", 100))),
              "collapsed(ratio: 0.39)");
    // An input of 39 decomposed letters (78 code points) is still too short to judge.
    EXPECT_EQ(describe(TranscriptOutputGuard::check("x", repeat(decomposed, 39))), "accepted");
    EXPECT_EQ(describe(TranscriptOutputGuard::check("x", repeat(decomposed, 40))), "collapsed(ratio: 0.025)");
}

TEST(TranscriptOutputGuard, NegationCount) {
    struct Case {
        std::string text;
        int count;
    };
    const std::vector<Case> cases = {
        {"I don't know", 1},
        {"I DON\u2019T know", 1},
        {"no no no", 1},
        {"no um no", 1},                         // the filler does not separate the stutter
        {"I said no and I said no", 1},          // same pair within eight words
        {"said no a b c d e f g h said no", 2},  // same pair, nine words apart
        {"nothing, none, never", 3},
        {"nichts keine keinesfalls niemandem nirgendwo", 5},
        {"nevermind nonetheless", 2},
        {"knot notice denote", 0},
        {"'not' and nicht'", 2},
        {"nö, nee, nie", 3},
        {"no\u0308", 1},                    // decomposed "nö" is the same word
        {"no\u0308 a\u0308hm n\u00f6", 1},  // a decomposed filler does not separate the stutter
        {"no2no", 1},                       // digits separate words: "no no" is a stutter
        {"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TranscriptOutputGuard::negationCount(c.text), c.count) << c.text;
    }
    // A spoken decomposed "nö" that the model writes composed keeps its negation.
    EXPECT_EQ(TranscriptOutputGuard::check("Das geht n\u00f6.", "das geht no\u0308"), std::nullopt);
}

TEST(TranscriptOutputGuard, WordSplitters) {
    using V = std::vector<std::string>;
    EXPECT_EQ(TranscriptOutputGuard::words("don't 'cause 42x"), (V{"don't", "'cause", "x"}));
    EXPECT_EQ(TranscriptOutputGuard::normalized("  Don\u00b4t\n\tSTOP  me\u02bcnow "), "don't stop me'now");
}

TEST(TranscriptOutputGuard, WordOverlap) {
    EXPECT_DOUBLE_EQ(TranscriptOutputGuard::wordOverlap("the the cat", "The cat sat down"), 0.5);
    EXPECT_DOUBLE_EQ(TranscriptOutputGuard::wordOverlap("anything", "?!"), 0.0);
    EXPECT_DOUBLE_EQ(TranscriptOutputGuard::wordOverlap("Gr\u00fc\u00dfe", "gr\u00fc\u00dfe"), 1.0);
    // Composed and decomposed spellings of one word are the same word.
    EXPECT_DOUBLE_EQ(TranscriptOutputGuard::wordOverlap("caf\u00e9", "cafe\u0301"), 1.0);
}

}  // namespace
}  // namespace quorvel
