#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/Json.h"

using namespace quorvel;

TEST(JsonTest, EncoderSortsKeysEscapesSlashesAndKeepsUtf8) {
    Json j = {{"text", "a/b \"q\"\nnext caf\xC3\xA9"}, {"end", 2.5}, {"id", "X"}, {"nested", {{"z", 1}, {"a", true}}}};
    EXPECT_EQ(encodeJSON(j), R"({"end":2.5,"id":"X","nested":{"a":true,"z":1},"text":"a\/b \"q\"\nnext caf)"
                             "\xC3\xA9"
                             R"("})");
}

TEST(JsonTest, NonFiniteNumbersAndBadUtf8AreEncodingErrors) {
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
        EXPECT_THROW(encodeJSON(Json{{"deep", Json::array({1, bad})}}), JSONEncodingError);
    EXPECT_THROW(encodeJSON(Json("\xC3")), JSONEncodingError);
}

TEST(JsonTest, DecoderRejectsAnythingButOneValue) {
    EXPECT_EQ(decodeJSON(R"({"a":"x\/y"})")["a"], "x/y");
    for (const char* bad : {"", "{", "{\"a\":1} trailing", "nul"})
        EXPECT_THROW(decodeJSON(bad), JSONDecodingError) << bad;
}

TEST(JsonTest, DatesAreWholeSecondsInUtc) {
    using namespace std::chrono;
    Date d = sys_days{year{2026} / 12 / 16} + hours{9} + minutes{5} + seconds{7} + milliseconds{999};
    EXPECT_EQ(formatISO8601(d), "2026-12-16T09:05:07Z");
    auto back = parseISO8601("2026-12-16T09:05:07Z");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, floor<seconds>(d));
    EXPECT_EQ(parseISO8601("2026-12-16T10:05:07+01:00"), back);
    for (const char* bad : {"2026-12-16", "2026-12-16T09:05:07", "2026-12-16T09:05:07.5Z", "2026-02-30T00:00:00Z",
                            "2026-12-16 09:05:07Z", "2026-13-01T00:00:00Z",
                            // Outside what 64-bit nanoseconds hold with room to spare: once silently wrapped.
                            "1013-03-14T09:00:00Z", "1899-12-31T23:59:59Z", "2200-01-01T00:00:00Z",
                            "9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z"})
        EXPECT_FALSE(parseISO8601(bad)) << bad;
    for (const char* edge : {"1900-01-01T00:00:00Z", "2199-12-31T23:59:59Z"}) {
        auto date = parseISO8601(edge);
        ASSERT_TRUE(date) << edge;
        EXPECT_EQ(formatISO8601(*date), edge);
    }
}

// Parsing is iterative, but copying, comparing and checking a value recurse once per level.
TEST(JsonTest, DecoderRefusesValuesNestedTooDeeply) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_NO_THROW(decodeJSON(nested(kMaxJSONDepth)));
    EXPECT_THROW(decodeJSON(nested(kMaxJSONDepth + 1)), JSONDecodingError);
    EXPECT_THROW(decodeJSON("{\"a\": " + nested(100000) + "}"), JSONDecodingError);
    // Brackets inside strings are text, escaped quotes included.
    const std::string text = "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]";
    EXPECT_EQ(jsonNestingDepth(text), 1u);
    EXPECT_EQ(decodeJSON(text)[0].get<std::string>().size(), 2001u);
}

TEST(JsonTest, RequiredFieldsNameTheKeyThatIsWrong) {
    Json j = {{"start", "soon"}, {"n", 3}};
    EXPECT_EQ(requireNumber(j, "n"), 3);
    try {
        requireDate(j, "start");
        FAIL();
    } catch (const JSONDecodingError& e) {
        EXPECT_NE(std::string(e.what()).find("start"), std::string::npos);
    }
    EXPECT_THROW(requireString(j, "missing"), JSONDecodingError);
    EXPECT_THROW(requireString(j, "n"), JSONDecodingError);
    EXPECT_FALSE(optionalDate(j, "endedAt"));
}
