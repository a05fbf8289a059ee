#pragma once

#include <exception>
#include <string>

namespace quorvel {

// The only failure of one chat-completions exchange.
class ChatCompletionError : public std::exception {
public:
    enum class Kind {
        httpError,      // any status other than 200; carries the status and the whole body
        networkError,   // bad URL, unencodable body, transfer failure or cancel, undecodable 200 body
        emptyResponse,  // a 200 body without choices, or whose first content is blank
    };

    static ChatCompletionError httpError(int statusCode, std::string data) {
        return ChatCompletionError(Kind::httpError, statusCode, std::move(data), {});
    }
    // `description` is the underlying error's user-readable description.
    static ChatCompletionError networkError(std::string description) {
        return ChatCompletionError(Kind::networkError, 0, {}, std::move(description));
    }
    static ChatCompletionError emptyResponse() { return ChatCompletionError(Kind::emptyResponse, 0, {}, {}); }

    Kind kind() const { return kind_; }
    int statusCode() const { return statusCode_; }
    const std::string& data() const { return data_; }
    const std::string& underlyingDescription() const { return underlying_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    ChatCompletionError(Kind kind, int status, std::string data, std::string underlying);

    Kind kind_;
    int statusCode_;
    std::string data_;
    std::string underlying_;
    std::string message_;
};

}  // namespace quorvel
