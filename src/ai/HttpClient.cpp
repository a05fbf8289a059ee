#include "ai/HttpClient.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace quorvel {

namespace {

std::string lowerASCII(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string describe(HttpError::Code code, const std::string& detail) {
    using Code = HttpError::Code;
    switch (code) {
    case Code::badURL: return "bad URL";
    case Code::unsupportedURL: return "unsupported URL";
    case Code::timedOut: return "The request timed out.";
    case Code::cancelled: return "cancelled";
    case Code::cannotFindHost: return "A server with the specified hostname could not be found.";
    case Code::cannotConnectToHost: return "Could not connect to the server.";
    case Code::networkConnectionLost: return "The network connection was lost.";
    case Code::secureConnectionFailed:
        return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case Code::badServerResponse: return "cannot parse response";
    case Code::other: break;
    }
    return detail.empty() ? std::string("The network request failed.") : "The network request failed: " + detail;
}

void initializeCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    const HttpRequest* request = nullptr;
    const std::atomic<bool>* cancelled = nullptr;
    HttpResponse response;
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
    bool timedOut = false;
    bool aborted = false;  // by the cancel flag

    bool isCancelled() const { return cancelled && cancelled->load(std::memory_order_relaxed); }
};

size_t onBody(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t length = size * count;
    if (transfer->isCancelled()) {
        transfer->aborted = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer->lastActivity = std::chrono::steady_clock::now();
    transfer->response.body.append(data, length);
    return length;
}

// Also the idle timeout: no byte moved in either direction for longer than the request allows.
int onProgress(void* context, curl_off_t, curl_off_t downNow, curl_off_t, curl_off_t upNow) {
    auto* transfer = static_cast<Transfer*>(context);
    if (transfer->isCancelled()) {
        transfer->aborted = true;
        return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (downNow != transfer->lastDown || upNow != transfer->lastUp) {
        transfer->lastDown = downNow;
        transfer->lastUp = upNow;
        transfer->lastActivity = now;
        return 0;
    }
    const std::chrono::duration<double> idle = now - transfer->lastActivity;
    if (idle.count() > transfer->request->timeout) {
        transfer->timedOut = true;
        return 1;
    }
    return 0;
}

HttpError::Code codeFor(CURLcode result) {
    using Code = HttpError::Code;
    switch (result) {
    case CURLE_UNSUPPORTED_PROTOCOL: return Code::unsupportedURL;
    case CURLE_URL_MALFORMAT: return Code::badURL;
    case CURLE_OPERATION_TIMEDOUT: return Code::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return Code::cannotFindHost;
    case CURLE_COULDNT_CONNECT: return Code::cannotConnectToHost;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return Code::networkConnectionLost;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return Code::secureConnectionFailed;
    case CURLE_WEIRD_SERVER_REPLY: return Code::badServerResponse;
    case CURLE_ABORTED_BY_CALLBACK: return Code::cancelled;
    default: return Code::other;
    }
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

}  // namespace

HttpError::HttpError(Code code, std::string detail) : code_(code), message_(describe(code, detail)) {}

namespace HttpClient {

bool isValidURL(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    std::unique_ptr<CURLU, CurlDeleter> url(curl_url());
    if (!url) return false;
    const std::string copy(text);
    return curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

HttpResponse perform(const HttpRequest& request, const std::atomic<bool>* cancelled) {
    initializeCurlOnce();
    if (!isValidURL(request.url)) throw HttpError(HttpError::Code::badURL);
    if (cancelled && cancelled->load()) throw HttpError(HttpError::Code::cancelled);

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw HttpError(HttpError::Code::other, "could not start a transfer");
    CURL* handle = curl.get();

    Transfer transfer;
    transfer.request = &request;
    transfer.cancelled = cancelled;

    // Later headers replace earlier ones of the same name; "Expect:" keeps curl from waiting for
    // an interim 100 before sending a body.
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : request.headers) {
        // curl sends header text as it is: a line break would end the header early and start lines
        // of its own, and a NUL would cut the value short.
        for (const std::string* text : {&name, &value}) {
            if (text->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
                throw HttpError(HttpError::Code::other, "a header holds a line break or a NUL character.");
            }
        }
        const std::string key = lowerASCII(name);
        auto it =
            std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return lowerASCII(h.first) == key; });
        if (it != headers.end()) {
            it->second = value;
        } else {
            headers.emplace_back(name, value);
        }
    }
    std::unique_ptr<curl_slist, CurlDeleter> headerList;
    auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
        if (!next) throw HttpError(HttpError::Code::other, "out of memory");
        headerList.release();
        headerList.reset(next);
    };
    for (const auto& [name, value] : headers) {
        // curl drops a header given as "Name:" with nothing after it; "Name;" sends it empty.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    append("Expect:");

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    const long timeoutMs = static_cast<long>(std::ceil(std::max(0.001, request.timeout) * 1000));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    if (request.method == "POST") {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK) {
        if (transfer.timedOut) throw HttpError(HttpError::Code::timedOut);
        if (transfer.aborted || transfer.isCancelled()) throw HttpError(HttpError::Code::cancelled);
        throw HttpError(codeFor(result), curl_easy_strerror(result));
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status <= 0) throw HttpError(HttpError::Code::badServerResponse);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
}

}  // namespace HttpClient

}  // namespace quorvel

namespace quorvel::HttpClient {

Task<HttpResponse> send(HttpRequest request) {
    // The transfer runs on a worker; a cancel of the awaiting task raises the flag it polls.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<detail::TaskContext> context;
    std::uint64_t token = 0;
    if (detail::tlsContext) {
        context = detail::tlsContext->shared_from_this();
        token = context->addOnCancel([cancelled] { cancelled->store(true); });
    }
    struct Unregister {
        std::shared_ptr<detail::TaskContext> context;
        std::uint64_t token;
        ~Unregister() {
            if (context) context->removeOnCancel(token);
        }
    } unregister{context, token};

    // The request lives in shared state rather than in a capture of the awaited expression:
    // GCC 12 mishandles lambda captures inside co_await expressions.
    auto shared = std::make_shared<HttpRequest>(std::move(request));
    auto transfer = [shared, cancelled] { return perform(*shared, cancelled.get()); };
    co_return co_await onBackground(std::move(transfer));
}

}  // namespace quorvel::HttpClient
