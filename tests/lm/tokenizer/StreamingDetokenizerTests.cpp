#include "lm/tokenizer/TinyTokenizer.h"

#include "lm/tokenizer/StreamingDetokenizer.h"
#include "lm/tokenizer/Utf8.h"

#include <gtest/gtest.h>

#include <random>

namespace quorvel::lm {
namespace {

// In the tiny vocabulary byte b is token b, so every multi-byte character spans several tokens.
TEST(StreamingDetokenizerTest, HoldsBackPartialCharactersUntilTheyComplete) {
    const auto tokenizer = testing::tinyTokenizer();
    StreamingDetokenizer stream(*tokenizer);
    const std::string text = "h\xC3\xA9\xF0\x9F\x99\x82!";  // h é 🙂 !
    std::vector<std::string> chunks;
    for (unsigned char byte : text) chunks.push_back(stream.push(byte));
    const std::vector<std::string> expected = {"h", "", "\xC3\xA9", "", "", "", "\xF0\x9F\x99\x82", "!"};
    EXPECT_EQ(chunks, expected);
    EXPECT_EQ(stream.finish(), "");
}

TEST(StreamingDetokenizerTest, InvalidBytesBecomeReplacementCharactersAtOnce) {
    const auto tokenizer = testing::tinyTokenizer();
    StreamingDetokenizer stream(*tokenizer);
    EXPECT_EQ(stream.push(0xFF), "\xEF\xBF\xBD");  // never valid
    EXPECT_EQ(stream.push(0xE2), "");              // may still complete
    EXPECT_EQ(stream.push('a'), "\xEF\xBF\xBD"
                                "a");  // it did not
    EXPECT_EQ(stream.push(0xF0), "");
    EXPECT_EQ(stream.push(0x9F), "");
    EXPECT_EQ(stream.finish(), "\xEF\xBF\xBD");  // cut off at the end of the stream
    EXPECT_EQ(stream.finish(), "");
}

TEST(StreamingDetokenizerTest, ChunksAlwaysConcatenateToTheFullDecode) {
    testing::TinyVocabulary layout;
    layout.added = {{"<|im_end|>"}};
    const auto tokenizer = testing::tinyTokenizer(layout);
    std::mt19937 random(7);
    // Bytes biased towards UTF-8 lead and continuation bytes, plus the added token.
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_int_distribution<int> anyByte(0, 255);
    for (int round = 0; round < 300; ++round) {
        TokenIDs ids;
        for (int i = 0; i < 24; ++i) {
            const int kind = pick(random);
            if (kind == 0) ids.push_back(256);
            else if (kind < 4) ids.push_back(0x80 + anyByte(random) % 0x40);
            else if (kind < 6) ids.push_back(0xC2 + anyByte(random) % 0x33);
            else ids.push_back(anyByte(random));
        }
        StreamingDetokenizer stream(*tokenizer);
        std::string joined;
        for (std::int32_t id : ids) {
            const std::string chunk = stream.push(id);
            EXPECT_TRUE(chunk.empty() || utf8::isValid(chunk)) << "round " << round;
            joined += chunk;
        }
        joined += stream.finish();
        ASSERT_EQ(joined, tokenizer->decode(ids)) << "round " << round;
    }
}

}  // namespace
}  // namespace quorvel::lm
