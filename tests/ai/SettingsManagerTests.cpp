#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ai/AIProvider.h"
#include "ai/Keychain.h"
#include "ai/SettingsManager.h"
#include "ai/AITestSupport.h"
#include "core/Logger.h"
#include "core/async/ScopedBackgroundExecutor.h"
#include "fakes/FakeNotifier.h"
#include "testing/LogCapture.h"
#include "testing/ManualExecutor.h"

namespace quorvel {
namespace {

using testing::AIEnvironment;

class Settings : public AIEnvironment {
protected:
    // Notifications are posted from a task of their own on the worker pool.
    std::vector<NotificationRequest> postedSoon(std::size_t expected) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (notifier->posted().size() < expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return notifier->posted();
    }

    ScopedFakeNotifier notifier;
};

TEST_F(Settings, ProviderReadsExactRawValues) {
    struct Case {
        std::optional<SettingValue> stored;
        AIProvider expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, AIProvider::mlx},
        {SettingValue(std::string("On-Device")), AIProvider::mlx},
        {SettingValue(std::string("OpenAI")), AIProvider::openai},
        {SettingValue(std::string("OpenRouter")), AIProvider::openrouter},
        {SettingValue(std::string("Custom Endpoint")), AIProvider::custom},
        {SettingValue(std::string("on-device")), AIProvider::mlx},
        {SettingValue(std::string("Custom")), AIProvider::mlx},
        {SettingValue(std::string("openai")), AIProvider::mlx},
        {SettingValue(std::string(" OpenAI")), AIProvider::mlx},
        {SettingValue(true), AIProvider::mlx},  // wrong type
        {SettingValue(std::int64_t{1}), AIProvider::mlx},
    };
    for (const auto& c : cases) {
        c.stored ? settings->setValue(SettingsKeys::aiProvider, *c.stored)
                 : settings->removeValue(SettingsKeys::aiProvider);
        EXPECT_EQ(AIProvider::current(), c.expected);
    }
    // Nothing is written back.
    EXPECT_EQ(settings->value(SettingsKeys::aiProvider), SettingValue(std::int64_t{1}));

    for (AIProvider::Value value : AIProvider::allCases()) {
        EXPECT_EQ(AIProvider::fromRawValue(AIProvider(value).rawValue()), AIProvider(value));
    }
    EXPECT_EQ(AIProvider(AIProvider::custom).shortName(), "Custom");
}

TEST_F(Settings, OnDeviceModelFallsBackToTheDefault) {
    const std::string fallback = "mlx-community/Qwen3-4B-Instruct-2507-4bit";
    struct Case {
        std::optional<SettingValue> stored;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, fallback},
        {SettingValue(std::string()), fallback},
        {SettingValue(std::string("mlx-community/gemma-4-e4b-it-4bit")), "mlx-community/gemma-4-e4b-it-4bit"},
        {SettingValue(std::string("mlx-community/Qwen3.5-9B-MLX-4bit")), "mlx-community/Qwen3.5-9B-MLX-4bit"},
        {SettingValue(std::string("mlx-community/qwen3.5-9b-mlx-4bit")), fallback},
        {SettingValue(std::string("mlx-community/SomeOther-Downloaded-4bit")), fallback},
        {SettingValue(3.5), fallback},
    };
    for (const auto& c : cases) {
        c.stored ? settings->setValue(SettingsKeys::mlxModel, *c.stored)
                 : settings->removeValue(SettingsKeys::mlxModel);
        EXPECT_EQ(SettingsManager::mlxModel(), c.expected);
    }
    EXPECT_EQ(settings->value(SettingsKeys::mlxModel), SettingValue(3.5));
    EXPECT_EQ(SettingsManager::mlxModels().front().id, fallback);
}

TEST_F(Settings, BooleanReadings) {
    struct Case {
        std::optional<SettingValue> stored;
        bool defaultValue;
        bool expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true, true},
        {std::nullopt, false, false},
        {SettingValue(false), true, false},
        {SettingValue(true), false, true},
        {SettingValue(std::int64_t{0}), true, false},
        {SettingValue(std::int64_t{-3}), false, true},
        {SettingValue(0.0), true, false},
        {SettingValue(0.25), false, true},
        {SettingValue(std::string("YES")), false, true},
        {SettingValue(std::string("  true")), false, true},
        {SettingValue(std::string("1")), false, true},
        {SettingValue(std::string("-007")), false, true},
        {SettingValue(std::string("0")), true, false},
        {SettingValue(std::string("no")), true, false},
        {SettingValue(std::string("false")), true, false},
        {SettingValue(std::string("")), true, false},
        {SettingValue(std::string("maybe")), true, false},
    };
    for (const auto& c : cases) {
        c.stored ? settings->setValue("meetingCleanupEnabled", *c.stored)
                 : settings->removeValue("meetingCleanupEnabled");
        EXPECT_EQ(SettingsManager::boolForKey("meetingCleanupEnabled", c.defaultValue), c.expected);
    }
}

TEST_F(Settings, LiveAnswerStyle) {
    EXPECT_EQ(SettingsManager::liveAnswerStyle(), LiveAnswerStyle::meeting);
    for (const char* text : {"Interview", "interview ", "meeting", ""}) {
        settings->setString(SettingsKeys::liveAnswerStyle, text);
        EXPECT_EQ(SettingsManager::liveAnswerStyle(), LiveAnswerStyle::meeting) << text;
    }
    settings->setString(SettingsKeys::liveAnswerStyle, "interview");
    EXPECT_EQ(SettingsManager::liveAnswerStyle(), LiveAnswerStyle::interview);
    settings->setBool(SettingsKeys::liveAnswerStyle, true);
    EXPECT_EQ(SettingsManager::liveAnswerStyle(), LiveAnswerStyle::meeting);
    EXPECT_EQ(LiveAnswerStyle::fromRawValue("Interview"), std::nullopt);
}

TEST_F(Settings, KeySettersStoreAsGivenAndDeleteOnEmpty) {
    // Background work waits here, so "no notification" is known once everything has run.
    ManualExecutor background;
    ScopedBackgroundExecutor onManual(background);
    SettingsManager::setOpenAIKey(" ");
    EXPECT_EQ(secrets->get(kKeychainService, "openaiApiKey"), " ");
    SettingsManager::setOpenRouterKey("sk-or-1");
    SettingsManager::setCustomEndpointKey("local");
    EXPECT_EQ(Keychain::read("openrouterApiKey"), "sk-or-1");
    EXPECT_EQ(Keychain::read("customEndpointApiKey"), "local");
    SettingsManager::setOpenRouterKey("sk-or-2");
    EXPECT_EQ(Keychain::read("openrouterApiKey"), "sk-or-2");

    SettingsManager::setOpenAIKey("");
    EXPECT_EQ(Keychain::read("openaiApiKey"), std::nullopt);
    SettingsManager::setOpenAIKey("");  // deleting nothing is silent too
    while (background.runUntilIdle() + executor.runUntilIdle() > 0) {}
    EXPECT_TRUE(notifier->posted().empty());
}

TEST_F(Settings, RefusedSaveKeepsTheOldKeyAndTellsTheUser) {
    LogCapture log;
    secrets->put(kKeychainService, "customEndpointApiKey", "old");
    secrets->refuseWrites(SecretStatus::locked);
    SettingsManager::setCustomEndpointKey("new");
    EXPECT_EQ(secrets->get(kKeychainService, "customEndpointApiKey"), "old");

    const auto posted = postedSoon(1);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].title, "Couldn't Save API Key");
    EXPECT_EQ(posted[0].body, "The system keyring rejected the Custom Endpoint API key. Please try entering it again.");
    EXPECT_TRUE(posted[0].sound);
    // The account is private in the log; the status is a plain number.
    EXPECT_TRUE(log.contains("Keychain update failed for '", "Keychain"));
    EXPECT_TRUE(log.contains("': OSStatus -25308", "Keychain"));
    EXPECT_FALSE(log.contains("customEndpointApiKey"));

    // No item yet: the add is refused and logged as a failed save.
    SettingsManager::setOpenAIKey("sk-new");
    EXPECT_EQ(secrets->get(kKeychainService, "openaiApiKey"), std::nullopt);
    EXPECT_TRUE(log.contains("Keychain save failed for '", "Keychain"));
    const auto both = postedSoon(2);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1].body, "The system keyring rejected the OpenAI API key. Please try entering it again.");
}

TEST_F(Settings, KeychainReadsOnlyUtf8) {
    secrets->put(kKeychainService, "openaiApiKey", "\xC3\x28");
    EXPECT_EQ(Keychain::read("openaiApiKey"), std::nullopt);
    secrets->put(kKeychainService, "openaiApiKey", "");
    EXPECT_EQ(Keychain::read("openaiApiKey"), "");
    EXPECT_FALSE(Keychain::save("\xFF", "openaiApiKey"));
    EXPECT_EQ(Keychain::read("openaiApiKey"), "");

    // Without a secret store nothing is read and nothing can be saved.
    setSecretStore(nullptr);
    EXPECT_EQ(Keychain::read("openaiApiKey"), std::nullopt);
    EXPECT_FALSE(Keychain::save("k", "openaiApiKey"));
}

TEST(ShortcutNames, OnlyDictateHasADefault) {
    EXPECT_EQ(SettingsManager::dictateShortcut().name, "dictate");
    EXPECT_EQ(SettingsManager::dictateShortcut().defaultShortcut, (Shortcut{"Z", Shortcut::alt}));
    EXPECT_EQ(SettingsManager::toggleDictationShortcut().name, "toggleDictation");
    EXPECT_FALSE(SettingsManager::toggleDictationShortcut().defaultShortcut);
    EXPECT_EQ(SettingsManager::toggleMeetingShortcut().name, "toggleMeeting");
    EXPECT_FALSE(SettingsManager::toggleMeetingShortcut().defaultShortcut);
}

}  // namespace
}  // namespace quorvel
