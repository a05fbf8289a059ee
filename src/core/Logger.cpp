#include "core/Logger.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace quorvel {

namespace {

std::atomic<bool>& debugFlag() {
    static std::atomic<bool> flag{[] {
        const char* v = std::getenv("QUORVEL_DEBUG_LOG");
        return v && std::strcmp(v, "1") == 0;
    }()};
    return flag;
}

std::atomic<bool> stderrOn{true};

struct Sinks {
    std::mutex mutex;
    std::vector<std::shared_ptr<LogSink>> list;
};
Sinks& sinks() {
    static Sinks s;
    return s;
}

const char* levelName(LogLevel l) {
    switch (l) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::error: return "error";
    }
    return "";
}

std::string renderNumber(const std::string& conversion, const LogArg& arg) {
    char buf[128];
    char conv = conversion.back();
    std::string base = conversion;
    // Length modifiers are ours to choose: strip them and use the widest type.
    base.erase(
        std::remove_if(base.begin() + 1, base.end(),
                       [](char c) { return c == 'l' || c == 'h' || c == 'z' || c == 'q' || c == 'j' || c == 't'; }),
        base.end());
    base.pop_back();
    auto asDouble = [&]() -> double {
        return std::visit(
            [](auto&& v) -> double {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::string>) return std::strtod(v.c_str(), nullptr);
                else return static_cast<double>(v);
            },
            arg.value);
    };
    auto asInt = [&]() -> long long {
        return std::visit(
            [](auto&& v) -> long long {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::string>) return std::strtoll(v.c_str(), nullptr, 10);
                else return static_cast<long long>(v);
            },
            arg.value);
    };
    switch (conv) {
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': std::snprintf(buf, sizeof buf, (base + conv).c_str(), asDouble()); break;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
        std::snprintf(buf, sizeof buf, (base + "ll" + conv).c_str(), static_cast<unsigned long long>(asInt()));
        break;
    default: std::snprintf(buf, sizeof buf, (base + "lld").c_str(), asInt());
    }
    return buf;
}

std::string renderPlain(const LogArg& arg) {
    return std::visit(
        [](auto&& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) return v;
            else if constexpr (std::is_same_v<V, bool>) return v ? "true" : "false";
            else if constexpr (std::is_same_v<V, double>) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "%g", v);
                return buf;
            } else return std::to_string(v);
        },
        arg.value);
}

}  // namespace

std::string formatLog(std::string_view format, const std::vector<LogArg>& args, bool revealPrivate) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        std::string annotation;
        if (j < format.size() && format[j] == '{') {
            auto close = format.find('}', j);
            if (close == std::string_view::npos) break;
            annotation = std::string(format.substr(j + 1, close - j - 1));
            j = close + 1;
        }
        std::string conversion = "%";
        while (j < format.size() && std::strchr("-+ #0123456789.lhzqjt", format[j])) conversion += format[j++];
        if (j >= format.size()) break;
        char conv = format[j];
        conversion += conv;
        i = j;
        if (next >= args.size()) {
            out += "<missing>";
            continue;
        }
        LogArg arg = args[next++];
        if (annotation.find("private") != std::string::npos) arg.isPrivate = true;
        if (annotation.find("public") != std::string::npos) arg.isPrivate = false;
        if (arg.isPrivate && !revealPrivate) {
            out += "<private>";
            continue;
        }
        bool isText = std::holds_alternative<std::string>(arg.value);
        if (annotation.find("bool") != std::string::npos || std::holds_alternative<bool>(arg.value)) {
            bool b = std::visit(
                [](auto&& v) -> bool {
                    using V = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<V, std::string>) return !v.empty() && v != "0" && v != "false";
                    else return v != 0;
                },
                arg.value);
            out += b ? "true" : "false";
        } else if (conv == 's' || conv == '@' || isText) {
            out += renderPlain(arg);
        } else {
            out += renderNumber(conversion, arg);
        }
    }
    return out;
}

void Logger::setDebugEnabled(bool enabled) { debugFlag() = enabled; }
bool Logger::debugEnabled() { return debugFlag(); }

void Logger::addSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(sinks().mutex);
    sinks().list.push_back(std::move(sink));
}

void Logger::removeSink(const std::shared_ptr<LogSink>& sink) {
    std::lock_guard lock(sinks().mutex);
    auto& l = sinks().list;
    l.erase(std::remove(l.begin(), l.end(), sink), l.end());
}

void Logger::setStderrEnabled(bool enabled) { stderrOn = enabled; }

void Logger::log(LogLevel level, std::string_view format, const std::vector<LogArg>& args) const {
    LogRecord record{level, category_, formatLog(format, args, debugEnabled())};
    std::vector<std::shared_ptr<LogSink>> targets;
    {
        std::lock_guard lock(sinks().mutex);
        targets = sinks().list;
    }
    for (auto& s : targets) s->write(record);
    if (stderrOn) {
        std::string line = "[" + category_ + "] " + levelName(level) + ": " + record.message + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

}  // namespace quorvel
