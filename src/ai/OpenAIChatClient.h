#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/ChatCompletionError.h"
#include "core/async/Task.h"

namespace quorvel::OpenAIChatClient {

// Header name -> value; a later entry replaces an earlier one of the same name.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct ChatRequest {
    struct Message {
        std::string role;
        std::string content;
    };
    std::string model;
    std::vector<Message> messages;
    std::optional<double> temperature;
    std::optional<std::string> reasoningEffort;

    // The JSON body; optional members are left out, never null.
    std::string encode() const;
};

struct ChatResponse {
    struct Message {
        std::string content;
    };
    struct Choice {
        Message message;
    };
    std::vector<Choice> choices;

    // Strict: every choice needs a message with a string content. Throws DecodingError.
    static ChatResponse decode(std::string_view body);
};

struct ErrorResponse {
    struct ErrorDetail {
        std::string message;
        std::optional<std::string> type;
        std::optional<std::string> code;
    };
    ErrorDetail error;

    // Nothing when the body is not an error object of this shape (a numeric "code" included).
    static std::optional<ErrorResponse> decode(std::string_view body);
};

// A body that does not have the expected shape; what() is the user-readable description.
class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Parameters {
    std::optional<double> temperature;
    std::optional<std::string> reasoningEffort;
};

// Which models get a temperature and which are told to skip reasoning.
Parameters parameters(std::string_view model, double temperature);

// One POST to baseURL + "/chat/completions" with a system and a user message; the trimmed content
// of the first choice. `timeout` is the longest wait for data, in seconds. Cancelling the calling
// task aborts the transfer. Throws only ChatCompletionError.
Task<std::string> complete(std::string baseURL, Headers headers, std::string model, std::string system,
                           std::string user, double temperature, double timeout);

}  // namespace quorvel::OpenAIChatClient
