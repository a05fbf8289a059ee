#include "ai/OpenAICompatibleError.h"

#include <type_traits>

#include "ai/OpenAIChatClient.h"

namespace quorvel {

namespace {

using Case = OpenAICompatibleError::Case;

// One mapping for the three providers; only OpenRouter gives 402 a meaning of its own.
template <typename Error>
Error mapExchangeError(const ChatCompletionError& error, bool creditsOn402) {
    switch (error.kind()) {
    case ChatCompletionError::Kind::networkError: return Error::requestFailed(error.underlyingDescription());
    case ChatCompletionError::Kind::emptyResponse: return Error::emptyResponse();
    case ChatCompletionError::Kind::httpError: break;
    }
    switch (error.statusCode()) {
    case 401: return Error::unauthorized();
    case 404: return Error::modelNotFound();
    case 429: return Error::rateLimited();
    default: break;
    }
    if constexpr (std::is_same_v<Error, OpenRouterError>) {
        if (creditsOn402 && error.statusCode() == 402) return Error::insufficientCredits();
    }
    if (auto body = OpenAIChatClient::ErrorResponse::decode(error.data())) {
        return Error::requestFailed(body->error.message);
    }
    return Error::requestFailed("HTTP " + std::to_string(error.statusCode()));
}

}  // namespace

OpenAIError::OpenAIError(Case c, std::string text)
    : OpenAICompatibleError(c, text, [&]() -> std::string {
          switch (c) {
          case Case::requestFailed: return "OpenAI request failed: " + text;
          case Case::noApiKey: return "No OpenAI API key configured. Add your API key in Settings.";
          case Case::unauthorized: return "Invalid OpenAI API key. Check your API key in Settings.";
          case Case::rateLimited: return "OpenAI rate limit exceeded. Please wait and try again.";
          case Case::modelNotFound: return "The selected OpenAI model is not available.";
          case Case::emptyResponse: return "OpenAI returned an empty response.";
          default: return {};
          }
      }()) {}

OpenAIError OpenAIError::from(const ChatCompletionError& error) { return mapExchangeError<OpenAIError>(error, false); }

OpenRouterError::OpenRouterError(Case c, std::string text)
    : OpenAICompatibleError(c, text, [&]() -> std::string {
          switch (c) {
          case Case::requestFailed: return "OpenRouter request failed: " + text;
          case Case::noApiKey: return "No OpenRouter API key configured. Add your API key in Settings.";
          case Case::unauthorized: return "Invalid OpenRouter API key. Check your API key in Settings.";
          case Case::rateLimited: return "OpenRouter rate limit exceeded. Please wait and try again.";
          case Case::modelNotFound: return "The selected model is not available on OpenRouter.";
          case Case::insufficientCredits: return "Insufficient OpenRouter credits. Add credits at openrouter.ai.";
          case Case::emptyResponse: return "OpenRouter returned an empty response.";
          default: return {};
          }
      }()) {}

OpenRouterError OpenRouterError::from(const ChatCompletionError& error) {
    return mapExchangeError<OpenRouterError>(error, true);
}

CustomEndpointError::CustomEndpointError(Case c, std::string text)
    : OpenAICompatibleError(c, text, [&]() -> std::string {
          switch (c) {
          case Case::requestFailed: return "Custom endpoint request failed: " + text;
          case Case::noApiKey: return "No API key configured for your custom endpoint. Add one in Settings.";
          case Case::noBaseURL: return "No server URL configured. Add your endpoint's address in Settings.";
          case Case::invalidBaseURL: return "The custom endpoint URL isn't valid. Check the address in Settings.";
          case Case::noModel: return "No model selected for your custom endpoint. Choose one in Settings.";
          case Case::unauthorized: return "The custom endpoint rejected your API key. Check it in Settings.";
          case Case::rateLimited: return "The custom endpoint is rate limiting requests. Please wait and try again.";
          case Case::modelNotFound: return "The selected model isn't available on your custom endpoint.";
          case Case::emptyResponse: return "The custom endpoint returned an empty response.";
          default: return {};
          }
      }()) {}

CustomEndpointError CustomEndpointError::from(const ChatCompletionError& error) {
    return mapExchangeError<CustomEndpointError>(error, false);
}

}  // namespace quorvel
