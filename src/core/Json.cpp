#include "core/Json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace quorvel {

namespace {

void checkEncodable(const Json& v) {
    if (v.is_number_float()) {
        if (!std::isfinite(v.get<double>())) throw JSONEncodingError("Unable to encode a non-finite number as JSON.");
    } else if (v.is_array()) {
        for (const auto& e : v) checkEncodable(e);
    } else if (v.is_object()) {
        for (const auto& [k, e] : v.items()) checkEncodable(e);
    }
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

std::size_t jsonNestingDepth(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

std::string encodeJSON(const Json& value) {
    checkEncodable(value);
    std::string text;
    try {
        text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& e) {
        throw JSONEncodingError(std::string("Unable to encode value as JSON: ") + e.what());
    }
    // A '/' can only stand inside a string in JSON text.
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

Json decodeJSON(std::string_view text) {
    if (jsonNestingDepth(text) > kMaxJSONDepth)
        throw JSONDecodingError("The data isn't valid JSON: it nests deeper than " + std::to_string(kMaxJSONDepth) +
                                " levels.");
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        throw JSONDecodingError(std::string("The data isn't valid JSON: ") + e.what());
    }
}

std::string formatISO8601(Date date) {
    auto secs = std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count();
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::optional<Date> parseISO8601(std::string_view s) {
    int y, mo, d, h, mi, se;
    if (s.size() < 20) return std::nullopt;
    if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d) ||
        (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
        s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    // Date counts nanoseconds in 64 bits (years 1678 to 2261); keeping well inside that leaves room
    // for the offsets added to a date (a recovered end lies up to 1e9 s after its start).
    if (y < kEarliestYear || y > kLatestYear) return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
    int offset = 0;
    std::string_view rest = s.substr(19);
    if (rest == "Z" || rest == "z") {
        offset = 0;
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
        int oh, om;
        if (!digits(rest, 1, 2, oh) || !digits(rest, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
        offset = (oh * 60 + om) * 60 * (rest[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    using namespace std::chrono;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return std::nullopt;
    auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - seconds{offset};
    return time_point_cast<system_clock::duration>(tp);
}

const Json& requireField(const Json& object, std::string_view key) {
    if (!object.is_object()) throw JSONDecodingError("Expected a JSON object.");
    auto it = object.find(key);
    if (it == object.end()) throw JSONDecodingError("Missing key \"" + std::string(key) + "\".");
    return *it;
}

std::string requireString(const Json& object, std::string_view key) {
    const Json& v = requireField(object, key);
    if (!v.is_string()) throw JSONDecodingError("Expected text for key \"" + std::string(key) + "\".");
    return v.get<std::string>();
}

double requireNumber(const Json& object, std::string_view key) {
    const Json& v = requireField(object, key);
    if (!v.is_number()) throw JSONDecodingError("Expected a number for key \"" + std::string(key) + "\".");
    return v.get<double>();
}

Date requireDate(const Json& object, std::string_view key) {
    auto d = parseISO8601(requireString(object, key));
    if (!d) throw JSONDecodingError("Expected an ISO 8601 date for key \"" + std::string(key) + "\".");
    return *d;
}

std::optional<Date> optionalDate(const Json& object, std::string_view key) {
    if (!object.is_object()) throw JSONDecodingError("Expected a JSON object.");
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return requireDate(object, key);
}

}  // namespace quorvel
