#include "ai/SettingsManager.h"

#include <cctype>

#include "ai/Keychain.h"
#include "core/Notifications.h"
#include "core/SettingsStore.h"

namespace quorvel {

namespace {

// The reading of a stored text as a boolean: leading white space, an optional sign and zeros are
// skipped; then "Y", "y", "T", "t" or a digit 1-9 means true.
bool textAsBool(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i == text.size()) return false;
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

void setKey(const std::string& key, const char* account, const char* providerLabel) {
    if (key.empty()) {
        Keychain::deleteItem(account);
        return;
    }
    if (!Keychain::save(key, account)) SettingsManager::reportKeychainFailure(providerLabel);
}

}  // namespace

namespace SettingsManager {

const std::vector<MLXModelInfo>& mlxModels() {
    static const std::vector<MLXModelInfo> catalogue = {
        {"mlx-community/Qwen3-4B-Instruct-2507-4bit",
         true,
         "Qwen3 4B",
         "~2.3 GB",
         2'500'000'000,
         "Fast dictation and solid meeting notes",
         {}},
        {"mlx-community/gemma-4-e4b-it-4bit",
         false,
         "Gemma 4 E4B",
         "~5.1 GB",
         5'400'000'000,
         "Faster meeting notes with fewer factual slips; bigger download",
         {}},
        {"mlx-community/Qwen3.5-4B-MLX-4bit",
         false,
         "Qwen3.5 4B",
         "~3.0 GB",
         3'200'000'000,
         "Similar quality to Qwen3 4B",
         {"<|im_end|>"}},
        {"mlx-community/Qwen3.5-9B-MLX-4bit",
         false,
         "Qwen3.5 9B",
         "~6.0 GB",
         6'300'000'000,
         "Strongest meeting notes, slower. For computers with 16 GB or more",
         {"<|im_end|>"}},
    };
    return catalogue;
}

std::string mlxModel() {
    const std::string stored = SettingsStore::shared()->stringValue(SettingsKeys::mlxModel).value_or(defaultMLXModel);
    for (const auto& info : mlxModels()) {
        if (info.id == stored) return stored;
    }
    return defaultMLXModel;
}

bool boolForKey(const std::string& key, bool defaultValue) {
    const auto value = SettingsStore::shared()->value(key);
    if (!value) return defaultValue;
    if (const bool* b = std::get_if<bool>(&*value)) return *b;
    if (const auto* i = std::get_if<std::int64_t>(&*value)) return *i != 0;
    if (const double* d = std::get_if<double>(&*value)) return *d != 0;
    return textAsBool(std::get<std::string>(*value));
}

LiveAnswerStyle liveAnswerStyle() {
    const auto stored = SettingsStore::shared()->stringValue(SettingsKeys::liveAnswerStyle);
    return stored == "interview" ? LiveAnswerStyle::interview : LiveAnswerStyle::meeting;
}

void setOpenAIKey(const std::string& key) { setKey(key, KeychainAccounts::openai, "OpenAI"); }
void setOpenRouterKey(const std::string& key) { setKey(key, KeychainAccounts::openrouter, "OpenRouter"); }
void setCustomEndpointKey(const std::string& key) { setKey(key, KeychainAccounts::customEndpoint, "Custom Endpoint"); }

void reportKeychainFailure(const std::string& provider) {
    std::string body = "The system keyring rejected the " + provider + " API key. Please try entering it again.";
    notifyUser("Couldn't Save API Key", std::move(body), true);
}

const ShortcutName& dictateShortcut() { return ShortcutSlots::dictate(); }
const ShortcutName& toggleDictationShortcut() { return ShortcutSlots::toggleDictation(); }
const ShortcutName& toggleMeetingShortcut() { return ShortcutSlots::toggleMeeting(); }

}  // namespace SettingsManager

}  // namespace quorvel
