#pragma once

#include <optional>
#include <string>

namespace quorvel {

// The service name of every API-key item: the application's identifier.
inline constexpr const char* kKeychainService = "app.quorvel.Quorvel";

// API keys as password items of the system keyring (service = the application identifier,
// account = the key's name). Synchronous, never throws, callable from any thread.
namespace Keychain {

// The stored text; nothing when there is no item, the store refuses, or the bytes are not UTF-8.
std::optional<std::string> read(const std::string& account);
// True when the value is stored; a refusal is logged and leaves any earlier item as it was.
bool save(const std::string& value, const std::string& account);
// Removes the account's item; the outcome is not reported.
void deleteItem(const std::string& account);

}  // namespace Keychain

}  // namespace quorvel
