#pragma once

// The one JSON coding of the system's files: keys sorted, no indentation, "/" escaped as "\/",
// text outside ASCII as UTF-8, dates as ISO 8601 UTC text with whole seconds.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel {

using Json = nlohmann::json;
using Date = std::chrono::system_clock::time_point;

class JSONEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class JSONDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Deepest nesting of arrays and objects in JSON text; the text need not be valid. Parsing is iterative,
// but copying, comparing and writing a value recurse once per level, so every reader of files from
// outside refuses text nested deeper than kMaxJSONDepth before it parses.
inline constexpr std::size_t kMaxJSONDepth = 256;
std::size_t jsonNestingDepth(std::string_view text);

// Throws JSONEncodingError for NaN, infinity or text that is not valid UTF-8.
std::string encodeJSON(const Json& value);
// Throws JSONDecodingError for anything that is not one complete JSON value, or one nested deeper than
// kMaxJSONDepth.
Json decodeJSON(std::string_view text);

// "2026-12-16T09:15:17Z": UTC, fraction dropped.
std::string formatISO8601(Date date);
// Internet date-time: "Z" or a "+hh:mm" offset; no fraction. nullopt when malformed or when the year
// lies outside kEarliestYear...kLatestYear.
inline constexpr int kEarliestYear = 1900;
inline constexpr int kLatestYear = 2199;
std::optional<Date> parseISO8601(std::string_view text);

// Typed field access for decoders: throws JSONDecodingError naming the key.
const Json& requireField(const Json& object, std::string_view key);
std::string requireString(const Json& object, std::string_view key);
double requireNumber(const Json& object, std::string_view key);
Date requireDate(const Json& object, std::string_view key);
std::optional<Date> optionalDate(const Json& object, std::string_view key);

}  // namespace quorvel
