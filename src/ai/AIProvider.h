#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/Task.h"

namespace quorvel {

// The AI back end, stored under "aiProvider" by its raw value.
class AIProvider {
public:
    enum Value { mlx, openai, openrouter, custom };

    constexpr AIProvider(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // Exactly one of the four raw values (case-sensitive), else nothing.
    static std::optional<AIProvider> fromRawValue(std::string_view raw);
    static constexpr std::array<Value, 4> allCases() { return {mlx, openai, openrouter, custom}; }

    std::string_view rawValue() const;   // "On-Device", "OpenAI", "OpenRouter", "Custom Endpoint"
    std::string_view shortName() const;  // "On-Device", "OpenAI", "OpenRouter", "Custom"

    // The chosen provider, read afresh: absent or unrecognised means mlx.
    static AIProvider current();

    // The one way the system asks a language model for text. Reads the provider on every call and
    // passes the back end's reply or error through unchanged: no retry, no fallback.
    static Task<std::string> complete(std::string system, std::string user);

    static Task<std::string> completeWithOpenAI(std::string system, std::string user);
    static Task<std::string> completeWithOpenRouter(std::string system, std::string user);
    static Task<std::string> completeWithCustomEndpoint(std::string system, std::string user);

private:
    Value value_;
};

// The tone of suggested live answers, stored under "liveAnswerStyle".
class LiveAnswerStyle {
public:
    enum Value { meeting, interview };

    constexpr LiveAnswerStyle(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    static std::optional<LiveAnswerStyle> fromRawValue(std::string_view raw);
    static constexpr std::array<Value, 2> allCases() { return {meeting, interview}; }
    std::string_view rawValue() const;

private:
    Value value_;
};

// The five OpenAI models offered; the first is the default.
inline constexpr std::array<std::string_view, 5> openAIModelIDs = {"gpt-5.4-mini", "gpt-5.6-luna", "gpt-5.6-terra",
                                                                   "gpt-5.5", "gpt-5.4"};

}  // namespace quorvel
