#include <gtest/gtest.h>

#include "core/Text.h"

using namespace quorvel;

TEST(TextTest, GraphemesCountWhatAUserSeesAsOneCharacter) {
    struct Case {
        std::string text;
        std::size_t graphemes;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"e\xCC\x81", 1},                         // e + combining acute
        {"caf\xC3\xA9", 4},                       // precomposed é
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},  // thumbs up + skin tone
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1},  // flag
        {"\r\n", 1},
        {"Stra\xC3\x9F"
         "e",
         6},
    };
    for (const auto& c : cases) EXPECT_EQ(text::graphemeCount(c.text), c.graphemes) << c.text;
    EXPECT_EQ(text::graphemePrefix("e\xCC\x81tude", 2), "e\xCC\x81t");
    EXPECT_EQ(text::graphemeSuffix("abe\xCC\x81", 1), "e\xCC\x81");
    EXPECT_EQ(text::graphemeSlice("hello", 1, 3), "ell");
    EXPECT_EQ(text::graphemeSlice("hi", 5, 3), "");
    EXPECT_EQ(text::graphemeSuffix("hi", 9), "hi");
}

TEST(TextTest, TrimmingAndSplittingUseUnicodeWhiteSpace) {
    EXPECT_EQ(text::trimWhitespaceAndNewlines(" \t\n\xC2\xA0 hello world \xE2\x80\xA8\r\n"), "hello world");
    EXPECT_EQ(text::trimWhitespace(" a \n"), "a \n");
    EXPECT_EQ(text::trimWhitespaceAndNewlines("   "), "");
    EXPECT_EQ(text::splitWhitespace("  one\ttwo\n\nthree\xE2\x80\x83"
                                    "four "),
              (std::vector<std::string>{"one", "two", "three", "four"}));
}

TEST(TextTest, CaseAndCharacterClasses) {
    EXPECT_EQ(text::toLower("GR\xC3\x9C\xC3\x9F"
                            "E \xC3\x89T\xC3\x89"),
              "gr\xC3\xBC\xC3\x9F"
              "e \xC3\xA9t\xC3\xA9");
    EXPECT_TRUE(text::isLetter("\xC3\xA9"));
    EXPECT_TRUE(text::isLetter("e\xCC\x81"));
    EXPECT_TRUE(text::isNumber("7"));
    EXPECT_TRUE(text::isNumber("\xC2\xBD"));  // ½
    EXPECT_FALSE(text::isLetterOrNumber("-"));
    EXPECT_FALSE(text::isLetterOrNumber("\xF0\x9F\x91\x8D"));
    EXPECT_EQ(text::nfc("e\xCC\x81"), "\xC3\xA9");
    EXPECT_EQ(text::nfd("\xC3\xA9"), "e\xCC\x81");
}

TEST(TextTest, AlphanumericWords) {
    using V = std::vector<std::string>;
    EXPECT_EQ(text::alphanumericWords("It's 3pm, caf\u00e9-Gr\u00fc\u00dfe!"),
              (V{"It", "s", "3pm", "caf\u00e9", "Gr\u00fc\u00dfe"}));
    // A combining mark stays with its letter instead of splitting the word.
    EXPECT_EQ(text::alphanumericWords("cafe\u0301 ole\u0301"), (V{"cafe\u0301", "ole\u0301"}));
    EXPECT_EQ(text::alphanumericWords("\u00bd \u2163 \u0662"), (V{"\u00bd", "\u2163", "\u0662"}));
    EXPECT_TRUE(text::alphanumericWords(" ,.;!? ").empty());
}

TEST(TextTest, EncodingsRoundTripAndCountUnits) {
    std::string s = "a\xC3\xA9\xF0\x9F\x98\x80";  // a é 😀
    EXPECT_EQ(text::utf16Length(s), 4u);
    EXPECT_EQ(text::codePointCount(s), 3u);
    EXPECT_EQ(text::fromUtf16(text::toUtf16(s)), s);
    EXPECT_EQ(text::fromUtf32(text::toUtf32(s)), s);
    EXPECT_FALSE(text::isValidUtf8("\xC3"));
    EXPECT_EQ(text::toUtf32("\xC3").front(), U'\uFFFD');
}
