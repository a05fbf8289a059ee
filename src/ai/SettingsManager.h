#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/AIProvider.h"
#include "core/SettingsKeys.h"

namespace quorvel {

// The AI settings keys (the others are in core/SettingsKeys.h). Every reader reads its key at the
// moment of use, with the default below.
namespace SettingsKeys {
inline constexpr const char* aiProvider = "aiProvider";            // AIProvider raw value; absent: on-device
inline constexpr const char* openaiModel = "openaiModel";          // "gpt-5.4-mini"
inline constexpr const char* openrouterModel = "openrouterModel";  // "mistralai/mistral-small-3.2-24b-instruct"
inline constexpr const char* customEndpointBaseURL = "customEndpointBaseURL";  // ""
inline constexpr const char* customEndpointModel = "customEndpointModel";      // ""
inline constexpr const char* mlxModel = "mlxModel";                            // first catalogue id
inline constexpr const char* liveAnswerStyle = "liveAnswerStyle";              // "meeting"
}  // namespace SettingsKeys

// Keychain accounts of the API keys.
namespace KeychainAccounts {
inline constexpr const char* openai = "openaiApiKey";
inline constexpr const char* openrouter = "openrouterApiKey";
inline constexpr const char* customEndpoint = "customEndpointApiKey";
}  // namespace KeychainAccounts

namespace SettingsManager {

struct MLXModelInfo {
    std::string id;  // hub repository "namespace/name", the value stored under "mlxModel"
    bool isRecommended = false;
    std::string displayName;
    std::string size;  // as shown to the user
    std::int64_t approxDownloadBytes = 0;
    std::string detail;
    std::vector<std::string> extraEOS;
};

// The on-device model catalogue, built once; the first row is the default model.
const std::vector<MLXModelInfo>& mlxModels();
inline constexpr const char* defaultMLXModel = "mlx-community/Qwen3-4B-Instruct-2507-4bit";

// The stored "mlxModel" when it is a catalogue id, else the default. Nothing is written back.
std::string mlxModel();

// The default when nothing is stored under the key; otherwise the stored value read as a boolean
// (a number is true when non-zero; text as "YES"/"true"/a non-zero number reads).
bool boolForKey(const std::string& key, bool defaultValue);

// Exactly "interview" gives interview; anything else meeting.
LiveAnswerStyle liveAnswerStyle();

// An empty text deletes the stored key; any other text is stored as given, and a refused save
// is announced with a notification.
void setOpenAIKey(const std::string& key);
void setOpenRouterKey(const std::string& key);
void setCustomEndpointKey(const std::string& key);

// Posts "Couldn't Save API Key" from a task of its own and returns at once.
void reportKeychainFailure(const std::string& provider);

// The three slots of the global shortcuts (core/SettingsKeys.h): "dictate" (Alt+Z),
// "toggleDictation" and "toggleMeeting" (no default).
const ShortcutName& dictateShortcut();
const ShortcutName& toggleDictationShortcut();
const ShortcutName& toggleMeetingShortcut();

}  // namespace SettingsManager

}  // namespace quorvel
