// The Keychain when no Secret Service can be reached at all.

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "ai/Keychain.h"
#include "ai/SettingsManager.h"
#include "core/Logger.h"
#include "fakes/FakeNotifier.h"
#include "platform/linux/secret/LibsecretStore.h"
#include "testing/LogCapture.h"

namespace quorvel {
namespace {

TEST(KeychainWithoutService, ReadsNothingAndRefusesSaves) {
    // A session bus address where nothing listens (set before the first connection of this process).
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-no-bus", 1);
    auto previous = setSecretStore(std::make_shared<LibsecretStore>());
    ScopedFakeNotifier notifier;
    LogCapture log;

    EXPECT_EQ(Keychain::read("openaiApiKey"), std::nullopt);
    EXPECT_FALSE(Keychain::save("sk", "openaiApiKey"));
    EXPECT_TRUE(log.contains("Keychain update failed for '<private>': OSStatus -25291", "Keychain"));
    Keychain::deleteItem("openaiApiKey");

    SettingsManager::setOpenAIKey("sk");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (notifier->posted().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(notifier->posted().size(), 1u);
    EXPECT_EQ(notifier->posted()[0].body,
              "The system keyring rejected the OpenAI API key. Please try entering it again.");
    setSecretStore(previous);
}

}  // namespace
}  // namespace quorvel
