#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ai/OpenAIChatClient.h"
#include "ai/OpenAICompatibleError.h"
#include "core/async/Task.h"

namespace quorvel {

// The public API hosts of the two hosted providers (scheme and host, no path).
struct WebProviderHosts {
    std::string openAI = "https://api.openai.com";
    std::string openRouter = "https://openrouter.ai";
};
WebProviderHosts webProviderHosts();
// Points the hosted providers at another server (tests use a server on 127.0.0.1).
void setWebProviderHostsForTesting(WebProviderHosts hosts);

// The OpenAI-compatible server the user configures: base-URL rules, validation, connection
// checks and the model list.
namespace CustomEndpointService {

using ProviderError = CustomEndpointError;

struct Preset {
    std::string id;
    std::string name;
    std::string baseURL;
    std::string suggestedModel;  // empty: none suggested
    std::string detail;
};
const std::vector<Preset>& presets();

// Trimmed; "http://" in front when there is no "://"; trailing "/" removed. Empty stays empty.
std::string normalizedBaseURL(std::string_view text);
// "Authorization": "Bearer " + key, or nothing for an empty key.
OpenAIChatClient::Headers headers(const std::string& apiKey);
// Throws CustomEndpointError noBaseURL or invalidBaseURL.
void validateChatURL(const std::string& base);
// The stored configuration; throws noBaseURL, invalidBaseURL or noModel, in that order.
void validateConfiguration();

// Checks: true only for an HTTP 200 answer. None of them throws.
Task<bool> testConnection(std::string apiKey);
Task<bool> testOpenAIKey(std::string key);
Task<bool> testOpenRouterKey(std::string key);
Task<bool> testSavedConnection();
// The ids the server's "/models" lists, in code-point order; empty on any failure.
Task<std::vector<std::string>> fetchModels();

// The "/models" answer: {"data": [{"id": ...}, ...]}; nothing when it has another shape.
std::optional<std::vector<std::string>> decodeModelsResponse(std::string_view body);

}  // namespace CustomEndpointService

}  // namespace quorvel
