#pragma once

#include <exception>
#include <string>

#include "ai/ChatCompletionError.h"

namespace quorvel {

// The failures shared by the three web providers. Each provider's error class offers the cases
// of its own family; what() is the message the user sees.
class OpenAICompatibleError : public std::exception {
public:
    enum class Case {
        requestFailed,  // carries a text
        noApiKey,
        noBaseURL,
        invalidBaseURL,
        noModel,
        unauthorized,
        rateLimited,
        modelNotFound,
        insufficientCredits,
        emptyResponse,
    };

    Case errorCase() const { return case_; }
    // The text of `requestFailed`; empty for the other cases.
    const std::string& text() const { return text_; }
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const { return message_; }

protected:
    OpenAICompatibleError(Case c, std::string text, std::string message)
        : case_(c), text_(std::move(text)), message_(std::move(message)) {}
    bool sameAs(const OpenAICompatibleError& other) const { return case_ == other.case_ && text_ == other.text_; }

private:
    Case case_;
    std::string text_;
    std::string message_;
};

class OpenAIError final : public OpenAICompatibleError {
public:
    static OpenAIError requestFailed(std::string text) { return OpenAIError(Case::requestFailed, std::move(text)); }
    static OpenAIError noApiKey() { return OpenAIError(Case::noApiKey); }
    static OpenAIError unauthorized() { return OpenAIError(Case::unauthorized); }
    static OpenAIError rateLimited() { return OpenAIError(Case::rateLimited); }
    static OpenAIError modelNotFound() { return OpenAIError(Case::modelNotFound); }
    static OpenAIError emptyResponse() { return OpenAIError(Case::emptyResponse); }
    static OpenAIError from(const ChatCompletionError& error);

    bool operator==(const OpenAIError& other) const { return sameAs(other); }

private:
    explicit OpenAIError(Case c, std::string text = {});
};

class OpenRouterError final : public OpenAICompatibleError {
public:
    static OpenRouterError requestFailed(std::string text) {
        return OpenRouterError(Case::requestFailed, std::move(text));
    }
    static OpenRouterError noApiKey() { return OpenRouterError(Case::noApiKey); }
    static OpenRouterError unauthorized() { return OpenRouterError(Case::unauthorized); }
    static OpenRouterError rateLimited() { return OpenRouterError(Case::rateLimited); }
    static OpenRouterError modelNotFound() { return OpenRouterError(Case::modelNotFound); }
    static OpenRouterError insufficientCredits() { return OpenRouterError(Case::insufficientCredits); }
    static OpenRouterError emptyResponse() { return OpenRouterError(Case::emptyResponse); }
    static OpenRouterError from(const ChatCompletionError& error);

    bool operator==(const OpenRouterError& other) const { return sameAs(other); }

private:
    explicit OpenRouterError(Case c, std::string text = {});
};

class CustomEndpointError final : public OpenAICompatibleError {
public:
    static CustomEndpointError requestFailed(std::string text) {
        return CustomEndpointError(Case::requestFailed, std::move(text));
    }
    static CustomEndpointError noApiKey() { return CustomEndpointError(Case::noApiKey); }
    static CustomEndpointError noBaseURL() { return CustomEndpointError(Case::noBaseURL); }
    static CustomEndpointError invalidBaseURL() { return CustomEndpointError(Case::invalidBaseURL); }
    static CustomEndpointError noModel() { return CustomEndpointError(Case::noModel); }
    static CustomEndpointError unauthorized() { return CustomEndpointError(Case::unauthorized); }
    static CustomEndpointError rateLimited() { return CustomEndpointError(Case::rateLimited); }
    static CustomEndpointError modelNotFound() { return CustomEndpointError(Case::modelNotFound); }
    static CustomEndpointError emptyResponse() { return CustomEndpointError(Case::emptyResponse); }
    static CustomEndpointError from(const ChatCompletionError& error);

    bool operator==(const CustomEndpointError& other) const { return sameAs(other); }

private:
    explicit CustomEndpointError(Case c, std::string text = {});
};

}  // namespace quorvel
