#include <gtest/gtest.h>

#include "dictation/TypingText.h"

namespace quorvel {
namespace {

TEST(NormalizeTypography, ReplacesTheEightPairsAndNothingElse) {
    EXPECT_EQ(normalizeTypography("\u201CHi\u201D \u2013 it\u2019s\u00A0ok \u2018x\u2019 a\u2014b c\u202Fd"),
              "\"Hi\" - it's ok 'x' a-b c d");
    // Other dashes and quotation marks stay.
    const std::string others = "\u00ABguillemets\u00BB \u2012 \u2015 \u201E \u2212 caf\u00E9";
    EXPECT_EQ(normalizeTypography(others), others);
}

TEST(NormalizeTypography, ComparesUnderCanonicalEquivalence) {
    EXPECT_TRUE(equalAfterNormalization("caf\u00E9", "cafe\u0301"));
    EXPECT_TRUE(equalAfterNormalization("don't \"go\"", "don\u2019t \u201Cgo\u201D"));
    EXPECT_FALSE(equalAfterNormalization("cafe", "caf\u00E9"));
    EXPECT_FALSE(equalAfterNormalization("a b", "a  b"));
}

TEST(TypingText, CountsAndSlicesUtf16Units) {
    EXPECT_EQ(utf16Length("a\U0001F600b"), 4);
    EXPECT_EQ(utf16Substring("a\U0001F600b", 1, 2), "\U0001F600");
    EXPECT_EQ(utf16Substring("abc", 3, 0), "");
    EXPECT_EQ(utf16Substring("abc", 2, 2), std::nullopt);
    EXPECT_EQ(utf16Substring("abc", -1, 1), std::nullopt);
}

}  // namespace
}  // namespace quorvel
