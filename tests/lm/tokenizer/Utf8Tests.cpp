#include "lm/tokenizer/Utf8.h"

#include <gtest/gtest.h>

namespace quorvel::lm {
namespace {

TEST(Utf8Test, CompletePrefixStopsBeforeAnUnfinishedSequence) {
    struct Case {
        std::string bytes;
        std::size_t complete;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"a\xC3", 1},  // first byte of é
        {"a\xC3\xA9", 3},
        {"\xE6\x97", 0},      // two bytes of 日
        {"\xF0\x9F\x99", 0},  // three bytes of 🙂
        {"\xF0\x9F\x99\x82", 4},
        {"x\xFF", 2},      // invalid for good: nothing to wait for
        {"x\xE0\x80", 3},  // overlong start: cannot complete
        {"x\xED\xA0", 3},  // surrogate start: cannot complete
        {"\x80\x80", 2},   // stray continuation bytes
        {"\xC3\xA9\xE2\x82", 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8::completePrefixLength(c.bytes), c.complete) << testing::PrintToString(c.bytes);
}

TEST(Utf8Test, InvalidBytesAreReplacedPerMaximalSubpart) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string valid;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC0\x80", r + r},  // overlong: two invalid bytes
        {"\xE2\x82"
         "a",
         r + "a"},                            // truncated sequence: one replacement
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"a\xFF"
         "b\xC3\xA9",
         "a" + r + "b\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::toValid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(utf8::isValid(c.bytes), c.bytes == c.valid);
    }
}

}  // namespace
}  // namespace quorvel::lm
