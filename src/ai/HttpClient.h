#pragma once

#include <atomic>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/Task.h"

namespace quorvel {

// One HTTP(S) exchange over libcurl. Only http and https URLs are fetched; redirects are not
// followed.
struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    // Sent in order; a later entry replaces an earlier one of the same name (case-insensitive).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The longest wait for data (connecting included), in seconds: an idle timeout, not a total one.
    double timeout = 60;
};

struct HttpResponse {
    int status = 0;
    std::string body;
};

// A failed transfer; what() is the user-readable description.
class HttpError : public std::exception {
public:
    enum class Code {
        badURL,
        unsupportedURL,
        timedOut,
        cancelled,
        cannotFindHost,
        cannotConnectToHost,
        networkConnectionLost,
        secureConnectionFailed,
        badServerResponse,
        other,
    };

    HttpError(Code code, std::string detail = {});
    Code code() const { return code_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Code code_;
    std::string message_;
};

namespace HttpClient {

// True when the text is an absolute URL that the transport would accept as written
// (no white space or control characters; any scheme).
bool isValidURL(std::string_view text);

// Blocking exchange; `cancelled`, when given, is polled during the transfer. Any HTTP status is a
// response; failures throw HttpError.
HttpResponse perform(const HttpRequest& request, const std::atomic<bool>* cancelled = nullptr);

// The exchange on a worker thread; cancelling the awaiting task aborts the transfer, which then
// throws HttpError with Code::cancelled.
Task<HttpResponse> send(HttpRequest request);

}  // namespace HttpClient

}  // namespace quorvel
