#include <gtest/gtest.h>

#include "core/Logger.h"
#include "testing/LogCapture.h"

using namespace quorvel;

TEST(LoggerTest, FormatsArgumentsAndRedactsPrivateOnesUnlessDebugging) {
    struct Case {
        const char* format;
        std::vector<LogArg> args;
        bool reveal;
        const char* expected;
    };
    const Case cases[] = {
        {"Loaded %s in %.1f s", {pub("model"), pub(2.345)}, false, "Loaded model in 2.3 s"},
        {"Key %s", {priv("sk-secret")}, false, "Key <private>"},
        {"Key %s", {priv("sk-secret")}, true, "Key sk-secret"},
        {"Granted: %{bool}d", {pub(true)}, false, "Granted: true"},
        {"%{public}s and %{private}s", {priv("a"), pub("b")}, false, "a and <private>"},
        {"%d%% of %lld", {pub(50), pub(1000000000000LL)}, false, "50% of 1000000000000"},
        {"%u files, %5.2f%%", {pub(3u), pub(9.5)}, false, "3 files,  9.50%"},
        {"missing %s", {}, false, "missing <missing>"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatLog(c.format, c.args, c.reveal), c.expected) << c.format;
}

TEST(LoggerTest, CaptureSeesRedactedLinesWithCategoryAndLevel) {
    LogCapture capture;
    Logger::setStderrEnabled(false);
    Logger log("Keychain");
    log.error("Save failed for %s: %s", pub("openaiApiKey"), priv("sk-123"));
    log.debug("hidden unless debugging");
    Logger::setStderrEnabled(true);
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, "Keychain");
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_EQ(records[0].message, "Save failed for openaiApiKey: <private>");
    EXPECT_TRUE(capture.contains("openaiApiKey", "Keychain"));
    EXPECT_FALSE(capture.contains("openaiApiKey", "MLX"));
    EXPECT_FALSE(capture.contains("sk-123"));
}
