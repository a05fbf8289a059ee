#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/Task.h"

namespace quorvel {

// One HTTP(S) exchange over libcurl. Only http and https URLs are fetched (also after redirects).
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in order; a later entry replaces an earlier one of the same name (case-insensitive).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The longest wait for data (connecting included), in seconds: an idle timeout, not a total one.
  double timeout = 60;
  bool followRedirects = false;
  // When set, the body is handed over in pieces instead of being collected; returning false
  // aborts the transfer with HttpError::Code::cancelled.
  std::function<bool(std::string_view)> onData;
  // Bytes received so far and the expected total (0 when unknown).
  std::function<void(int64_t received, int64_t expected)> onProgress;
};

struct HttpResponse {
  int status = 0;
  std::string body;  // empty when HttpRequest::onData took it
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string url;   // after redirects

  // The value of the first header of that name (lower case), or empty.
  std::string header(std::string_view lowerCaseName) const;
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
    tooManyRedirects,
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
