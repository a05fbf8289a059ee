#include "ai/OpenAIChatClient.h"

#include <charconv>
#include <regex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "ai/HttpClient.h"
#include "core/Json.h"
#include "core/Text.h"

namespace quorvel {

ChatCompletionError::ChatCompletionError(Kind kind, int status, std::string data, std::string underlying)
    : kind_(kind), statusCode_(status), data_(std::move(data)), underlying_(std::move(underlying)) {
    switch (kind_) {
    case Kind::httpError: message_ = "HTTP " + std::to_string(statusCode_); break;
    case Kind::networkError: message_ = underlying_; break;
    case Kind::emptyResponse: message_ = "The server returned an empty response."; break;
    }
}

namespace OpenAIChatClient {

namespace {

using nlohmann::json;

constexpr const char* kNotInCorrectFormat = "The data couldn't be read because it isn't in the correct format.";
constexpr const char* kMissing = "The data couldn't be read because it is missing.";

const json& member(const json& object, const char* name) {
    if (!object.is_object()) throw DecodingError(kNotInCorrectFormat);
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) throw DecodingError(kMissing);
    return *it;
}

const std::unordered_set<std::string>& reasoningOffModels() {
    static const std::unordered_set<std::string> names = {"deepseek-flash", "deepseek-v4-pro"};
    return names;
}

}  // namespace

std::string ChatRequest::encode() const {
    json body = json::object();
    body["model"] = model;
    body["messages"] = json::array();
    for (const auto& message : messages)
        body["messages"].push_back({{"role", message.role}, {"content", message.content}});
    if (temperature) body["temperature"] = *temperature;
    if (reasoningEffort) body["reasoning_effort"] = *reasoningEffort;
    // Throws JSONEncodingError for text that is not valid UTF-8.
    return encodeJSON(body);
}

ChatResponse ChatResponse::decode(std::string_view body) {
    const json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) throw DecodingError(kNotInCorrectFormat);
    const json& choices = member(parsed, "choices");
    if (!choices.is_array()) throw DecodingError(kNotInCorrectFormat);
    ChatResponse response;
    for (const json& choice : choices) {
        const json& content = member(member(choice, "message"), "content");
        if (!content.is_string()) throw DecodingError(kNotInCorrectFormat);
        response.choices.push_back({{content.get<std::string>()}});
    }
    return response;
}

std::optional<ErrorResponse> ErrorResponse::decode(std::string_view body) {
    const json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    const auto error = parsed.find("error");
    if (error == parsed.end() || !error->is_object()) return std::nullopt;
    ErrorResponse response;
    const auto message = error->find("message");
    if (message == error->end() || !message->is_string()) return std::nullopt;
    response.error.message = message->get<std::string>();
    // Optional members: absent or null is nothing; any other non-string fails the whole body.
    for (auto [name, target] : {std::pair{"type", &response.error.type}, std::pair{"code", &response.error.code}}) {
        const auto it = error->find(name);
        if (it == error->end() || it->is_null()) continue;
        if (!it->is_string()) return std::nullopt;
        *target = it->get<std::string>();
    }
    return response;
}

Parameters parameters(std::string_view model, double temperature) {
    std::string name;
    for (std::size_t start = 0; start <= model.size();) {
        const std::size_t slash = std::min(model.find('/', start), model.size());
        if (slash > start) name = std::string(model.substr(start, slash - start));
        start = slash + 1;
    }
    name = text::toLower(name);

    static const std::regex family(R"(gpt-5\.([0-9]+)(-[a-z0-9-]+)?)");
    std::smatch match;
    if (std::regex_match(name, match, family) && name.find("chat") == std::string::npos) {
        const std::string digits = match[1].str();
        std::int64_t minor = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), minor);
        if (ec == std::errc() && end == digits.data() + digits.size()) {
            Parameters result;
            result.reasoningEffort = "none";
            if (minor <= 4) result.temperature = temperature;
            return result;
        }
    }
    Parameters result;
    result.temperature = temperature;
    if (reasoningOffModels().contains(name)) result.reasoningEffort = "none";
    return result;
}

Task<std::string> complete(std::string baseURL, Headers headers, std::string model, std::string system,
                           std::string user, double temperature, double timeout) {
    HttpRequest request;
    request.method = "POST";
    request.url = baseURL + "/chat/completions";
    if (!HttpClient::isValidURL(request.url))
        throw ChatCompletionError::networkError(HttpError(HttpError::Code::badURL).what());
    request.timeout = timeout;
    request.headers.emplace_back("Content-Type", "application/json");
    for (auto& header : headers) request.headers.push_back(std::move(header));

    const Parameters chosen = parameters(model, temperature);
    ChatRequest body{std::move(model),
                     {{"system", std::move(system)}, {"user", std::move(user)}},
                     chosen.temperature,
                     chosen.reasoningEffort};
    try {
        request.body = body.encode();
    } catch (const JSONEncodingError&) {
        throw ChatCompletionError::networkError("The data couldn't be written because it isn't in the correct format.");
    }

    HttpResponse response;
    try {
        response = co_await HttpClient::send(std::move(request));
    } catch (const HttpError& error) {
        throw ChatCompletionError::networkError(error.what());
    }
    if (response.status != 200) throw ChatCompletionError::httpError(response.status, std::move(response.body));

    ChatResponse decoded;
    try {
        decoded = ChatResponse::decode(response.body);
    } catch (const DecodingError& error) {
        throw ChatCompletionError::networkError(error.what());
    }
    if (decoded.choices.empty()) throw ChatCompletionError::emptyResponse();
    std::string content = text::trimWhitespaceAndNewlines(decoded.choices.front().message.content);
    if (content.empty()) throw ChatCompletionError::emptyResponse();
    co_return content;
}

}  // namespace OpenAIChatClient

}  // namespace quorvel
