// The Keychain over the real Secret Service: the gnome-keyring that tools/test-services starts.

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#define SECRET_WITH_UNSTABLE 1
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include "ai/Keychain.h"
#include "ai/SettingsManager.h"
#include "core/Logger.h"
#include "fakes/FakeNotifier.h"
#include "platform/linux/secret/LibsecretStore.h"
#include "testing/LogCapture.h"

namespace quorvel {
namespace {

constexpr const char* kCollection = "/org/freedesktop/secrets/collection/login";
const std::string kAccounts[] = {"openaiApiKey", "openrouterApiKey", "customEndpointApiKey", "quorvelTestAccount"};

// Direct access to the keyring, for what the store itself never does.
class Keyring {
public:
  Keyring() {
    GError* error = nullptr;
    service_ = secret_service_get_sync(
        static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), nullptr,
        &error);
    if (error) {
      ADD_FAILURE() << "no Secret Service (run inside tools/test-services): " << error->message;
      g_error_free(error);
    }
  }
  ~Keyring() {
    if (service_) g_object_unref(service_);
  }

  bool available() const { return service_ != nullptr; }

  // Locking never asks the user.
  void lock() { callOnService("org.freedesktop.Secret.Service", "Lock", g_variant_new_parsed("([%o],)", kCollection)); }

  // Unlocks with the test password through gnome-keyring's own interface, so no prompt shows.
  void unlock() {
    const char* password = std::getenv("QUORVEL_TEST_KEYRING_PASSWORD");
    ASSERT_NE(password, nullptr);
    SecretValue* value = secret_value_new(password, -1, "text/plain");
    GVariant* secret = secret_service_encode_dbus_secret(service_, value);
    secret_value_unref(value);
    callOnService("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                  g_variant_new("(o@(oayays))", kCollection, secret));
  }

  bool locked() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection(), "org.freedesktop.secrets", kCollection, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return false;
    }
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    const bool result = g_variant_get_boolean(inner);
    g_variant_unref(inner);
    g_variant_unref(reply);
    return result;
  }

  // How many items the keyring holds for (service, account), locked or not.
  int count(const std::string& service, const std::string& account) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    GError* error = nullptr;
    GList* items = secret_service_search_sync(service_, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
    const int n = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return n;
  }

private:
  GDBusConnection* connection() { return g_dbus_proxy_get_connection(G_DBUS_PROXY(service_)); }

  void callOnService(const char* interface, const char* method, GVariant* parameters) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                  nullptr, &error);
    if (!reply) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
      return;
    }
    g_variant_unref(reply);
  }

  SecretService* service_ = nullptr;
};

class KeychainOnKeyring : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(keyring.available());
    previous = setSecretStore(store);
    for (const auto& account : kAccounts) Keychain::deleteItem(account);
  }
  void TearDown() override {
    if (keyring.available() && keyring.locked()) keyring.unlock();
    for (const auto& account : kAccounts) Keychain::deleteItem(account);
    setSecretStore(previous);
  }

  std::vector<NotificationRequest> postedSoon(std::size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (notifier->posted().size() < expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return notifier->posted();
  }

  Keyring keyring;
  std::shared_ptr<LibsecretStore> store = std::make_shared<LibsecretStore>();
  std::shared_ptr<SecretStore> previous;
  ScopedFakeNotifier notifier;
};

TEST_F(KeychainOnKeyring, SaveReadReplaceDelete) {
  EXPECT_EQ(Keychain::read("quorvelTestAccount"), std::nullopt);
  EXPECT_TRUE(Keychain::save("sk-first \u00e9", "quorvelTestAccount"));
  EXPECT_EQ(Keychain::read("quorvelTestAccount"), "sk-first \u00e9");
  EXPECT_TRUE(Keychain::save("sk-second", "quorvelTestAccount"));
  EXPECT_EQ(Keychain::read("quorvelTestAccount"), "sk-second");
  EXPECT_EQ(keyring.count(kKeychainService, "quorvelTestAccount"), 1);

  // Accounts and services are kept apart.
  EXPECT_EQ(Keychain::read("openaiApiKey"), std::nullopt);
  EXPECT_EQ(store->add("some.other.App", "quorvelTestAccount", "theirs"), SecretStatus::success);
  EXPECT_EQ(Keychain::read("quorvelTestAccount"), "sk-second");
  EXPECT_EQ(store->remove("some.other.App", "quorvelTestAccount"), SecretStatus::success);

  Keychain::deleteItem("quorvelTestAccount");
  EXPECT_EQ(Keychain::read("quorvelTestAccount"), std::nullopt);
  EXPECT_EQ(keyring.count(kKeychainService, "quorvelTestAccount"), 0);
  Keychain::deleteItem("quorvelTestAccount");  // nothing left: silent
}

TEST_F(KeychainOnKeyring, EmptyAndUndecodableValues) {
  EXPECT_TRUE(Keychain::save("", "quorvelTestAccount"));
  EXPECT_EQ(Keychain::read("quorvelTestAccount"), "");

  ASSERT_EQ(store->update(kKeychainService, "quorvelTestAccount", std::string("\xC3\x28\x00x", 4)),
            SecretStatus::success);
  std::string raw;
  ASSERT_EQ(store->copy(kKeychainService, "quorvelTestAccount", raw), SecretStatus::success);
  EXPECT_EQ(raw, std::string("\xC3\x28\x00x", 4));
  EXPECT_EQ(Keychain::read("quorvelTestAccount"), std::nullopt);
}

TEST_F(KeychainOnKeyring, SettersGoThroughTheKeyring) {
  SettingsManager::setOpenRouterKey("sk-or");
  EXPECT_EQ(Keychain::read("openrouterApiKey"), "sk-or");
  SettingsManager::setOpenRouterKey("");
  EXPECT_EQ(keyring.count(kKeychainService, "openrouterApiKey"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(notifier->posted().empty());
}

// A locked collection is never unlocked from here (that would show a prompt): reads find
// nothing, saves fail and the user is told, and the stored key survives.
TEST_F(KeychainOnKeyring, LockedCollection) {
  LogCapture log;
  ASSERT_TRUE(Keychain::save("kept", "openaiApiKey"));
  keyring.lock();
  ASSERT_TRUE(keyring.locked());

  EXPECT_EQ(Keychain::read("openaiApiKey"), std::nullopt);
  EXPECT_FALSE(Keychain::save("replacement", "openaiApiKey"));
  EXPECT_TRUE(log.contains("Keychain update failed for '<private>': OSStatus -25308", "Keychain"));
  EXPECT_FALSE(Keychain::save("new", "quorvelTestAccount"));
  EXPECT_TRUE(log.contains("Keychain save failed for '<private>': OSStatus -25308", "Keychain"));

  SettingsManager::setCustomEndpointKey("local");
  const auto posted = postedSoon(1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].title, "Couldn't Save API Key");
  EXPECT_EQ(posted[0].body, "The system keyring rejected the Custom Endpoint API key. Please try entering it again.");

  Keychain::deleteItem("openaiApiKey");  // silent, and leaves the locked item alone
  EXPECT_TRUE(keyring.locked());

  keyring.unlock();
  ASSERT_FALSE(keyring.locked());
  EXPECT_EQ(Keychain::read("openaiApiKey"), "kept");
  EXPECT_EQ(Keychain::read("quorvelTestAccount"), std::nullopt);
  EXPECT_EQ(Keychain::read("customEndpointApiKey"), std::nullopt);
  // Saving works again at once: nothing remembers the locked state.
  EXPECT_TRUE(Keychain::save("after", "quorvelTestAccount"));
  EXPECT_EQ(Keychain::read("quorvelTestAccount"), "after");
}

}  // namespace
}  // namespace quorvel
