#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ai/MLXService.h"
#include "ai/MLXServiceError.h"

namespace quorvel {
namespace {

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// What is left after cutting at the detector's position, or nullopt when it does not fire.
std::optional<std::string> afterLineCut(const std::string& text) {
    auto cut = MLXService::repeatedLinesCut(text);
    if (!cut) return std::nullopt;
    return text.substr(0, *cut);
}

std::optional<std::string> afterWordCut(const std::string& text) {
    auto cut = MLXService::repeatedWordsCut(text);
    if (!cut) return std::nullopt;
    return text.substr(0, *cut);
}

struct CutCase {
    const char* name;
    std::string text;
    std::optional<std::string> kept;
};

TEST(MLXServiceOutput, RepeatedLinesTable) {
    const CutCase cases[] = {
        {"no newline never fires", repeat("same same ", 50), std::nullopt},
        {"three copies are not enough", "Intro\n" + repeat("Loop line\n", 3), std::nullopt},
        {"fourth complete copy fires, keeps one copy", "Intro\n" + repeat("Loop line\n", 4), "Intro\nLoop line\n"},
        {"an unfinished fourth copy is not counted", "Intro\n" + repeat("Loop line\n", 3) + "Loop line", std::nullopt},
        {"blank lines between copies do not break the run", "Intro\n" + repeat("Loop line\n\n", 4),
         "Intro\nLoop line\n\n"},
        {"spaces and tabs around copies count as equal", "A\nLoop\n  Loop\t\n\tLoop\nLoop  \n", "A\nLoop\n"},
        {"alternating pair fires once four pairs are complete", "Start\n" + repeat("one\ntwo\n", 4),
         "Start\none\ntwo\n"},
        {"three and a half pairs do not fire", "Start\n" + repeat("one\ntwo\n", 3) + "one\n", std::nullopt},
        {"period three", repeat("a\nb\nc\n", 4), "a\nb\nc\n"},
        {"differing lines never fire", "1\n2\n3\n4\n5\n6\n7\n8\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(afterLineCut(c.text), c.kept);
    }
}

TEST(MLXServiceOutput, RepeatedLinesLooksAtTheLast24LinesOnly) {
    // 30 copies: the run is counted within the last 24 lines, so the cut lands inside the text,
    // keeping everything before the counted run plus one copy.
    const std::string text = repeat("x\n", 30);
    const auto cut = MLXService::repeatedLinesCut(text);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(text.substr(0, *cut), repeat("x\n", 7));
}

TEST(MLXServiceOutput, RepeatedWordsTable) {
    const CutCase cases[] = {
        {"seven copies are not enough", "Hello " + repeat("yes ", 7), std::nullopt},
        {"eight copies fire", "Hello " + repeat("yes ", 8), "Hello yes "},
        {"the unfinished last word is not counted", "Hello " + repeat("yes ", 7) + "yes", std::nullopt},
        {"newlines split words too", "Hello " + repeat("yes\n", 8), "Hello yes\n"},
        {"a block of three words", "Go: " + repeat("one two three ", 8), "Go: one two three "},
        {"a block of eight words", "Go: " + repeat("a b c d e f g h ", 8), "Go: a b c d e f g h "},
        {"varied words never fire", "the quick brown fox jumps over the lazy dog again and again today ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(afterWordCut(c.text), c.kept);
    }
}

TEST(MLXServiceOutput, RepeatedWordsLooksAtTheLast800CharactersOnly) {
    // 8 copies of a 120-character word do not fit in 800 characters: no cut.
    const std::string longWord(119, 'w');
    EXPECT_EQ(MLXService::repeatedWordsCut(repeat(longWord + " ", 8)), std::nullopt);
    // The same with multi-byte characters: 800 characters, not bytes.
    const std::string umlauts = repeat("\xC3\xBC", 90);  // 90 characters, 180 bytes
    EXPECT_NE(MLXService::repeatedWordsCut(repeat(umlauts + " ", 8)), std::nullopt);
}

struct CleanCase {
    const char* name;
    std::string raw;
    std::optional<std::string> cleaned;  // nullopt: emptyResponse
};

TEST(MLXServiceOutput, CleanOutputTable) {
    const CleanCase cases[] = {
        {"closed reasoning block", "<think>\nweighing options\n</think>\n\nAnswer", "Answer"},
        {"unclosed reasoning block", "<think>\nstill thinking", std::nullopt},
        {"stop marker cuts", "Cleaned text<|im_end|>leftover", "Cleaned text"},
        {"first stop marker in list order wins", "A<|im_end|>B<end_of_turn>C", "A"},
        {"fence around one line", "```\nThe text.\n```", "The text."},
        {"fence with language and indented close", "```markdown\nLine one\nLine two\n  ```", "Line one\nLine two"},
        {"only a fence stays", "```", "```"},
        {"empty fence stays", "```\n```", "```\n```"},
        {"acknowledgement then preamble", "Sure, here's the corrected text:\nThe answer.", "The answer."},
        {"preamble alone", "Corrected text:\n\nFixed words", "Fixed words"},
        {"preamble upper case", "HERE IS THE CORRECTED VERSION\nFixed", "Fixed"},
        {"acknowledgement with answer on one line", "Okay, the meeting is at noon.", "Okay, the meeting is at noon."},
        {"preamble with nothing after it", "Here's the corrected text:", "Here's the corrected text:"},
        {"typographic apostrophe is not a preamble", "Here\u2019s the corrected text:\nX",
         "Here\u2019s the corrected text:\nX"},
        {"only whitespace", " \n\t \n", std::nullopt},
        {"marker leaves nothing", "<|im_end|>text", std::nullopt},
        {"trims whitespace and newlines", "\n\n  Hello world \n", "Hello world"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cleaned) {
            EXPECT_EQ(MLXService::cleanOutput(c.raw), *c.cleaned);
        } else {
            try {
                MLXService::cleanOutput(c.raw);
                ADD_FAILURE() << "expected emptyResponse";
            } catch (const MLXServiceError& e) {
                EXPECT_EQ(e.kind(), MLXServiceError::Kind::emptyResponse);
                EXPECT_STREQ(e.what(), "The on-device model returned an empty response.");
            }
        }
    }
}

TEST(MLXServiceError, Messages) {
    EXPECT_STREQ(MLXServiceError::modelNotDownloaded("mlx-community/Qwen3-4B-Instruct-2507-4bit").what(),
                 "The on-device model Qwen3 4B isn't downloaded yet. Open Settings \u2192 AI to download it.");
    EXPECT_STREQ(MLXServiceError::modelNotDownloaded("someone/custom").what(),
                 "The on-device model someone/custom isn't downloaded yet. Open Settings \u2192 AI to download it.");
    EXPECT_STREQ(MLXServiceError::downloadFailed("x").what(), "Model download failed: x");
    EXPECT_STREQ(MLXServiceError::repetitionLoop("p").what(), "The on-device model got stuck repeating itself.");
    EXPECT_EQ(MLXServiceError::repetitionLoop("p").partial(), "p");
    EXPECT_STREQ(MLXServiceError::generationFailed("y").what(), "On-device generation failed: y");
    EXPECT_STREQ(MLXServiceError::modelNotLoaded().what(),
                 "No on-device model is loaded. Open Settings to download one.");
    EXPECT_STREQ(MLXServiceError::truncated().what(), "The on-device model's answer ran past its length limit.");
    EXPECT_STREQ(MLXServiceError::loadTimeout().what(), "Timed out waiting for the model to load.");
    EXPECT_STREQ(MLXServiceError::unsupportedDevice().what(),
                 "On-Device AI isn't supported on this computer. Choose another provider in Settings.");
}

}  // namespace
}  // namespace quorvel
