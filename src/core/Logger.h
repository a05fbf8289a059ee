#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace quorvel {

enum class LogLevel { debug, info, error };

// One argument of a log line, marked public or private. Private ones are redacted unless debug logging is on.
struct LogArg {
    std::variant<std::string, std::int64_t, std::uint64_t, double, bool> value;
    bool isPrivate = false;
};

namespace detail {
template <class T>
LogArg makeLogArg(const T& v, bool isPrivate) {
    if constexpr (std::is_same_v<T, bool>) return {v, isPrivate};
    else if constexpr (std::is_floating_point_v<T>) return {static_cast<double>(v), isPrivate};
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return {static_cast<std::int64_t>(v), isPrivate};
    else if constexpr (std::is_integral_v<T>) return {static_cast<std::uint64_t>(v), isPrivate};
    else if constexpr (std::is_enum_v<T>) return {static_cast<std::int64_t>(v), isPrivate};
    else return {std::string(std::string_view(v)), isPrivate};
}
inline LogArg toLogArg(const LogArg& a) { return a; }
template <class T>
LogArg toLogArg(const T& v) {
    // Unmarked text is private, unmarked numbers public, as the system log treats them.
    return makeLogArg(v, !(std::is_arithmetic_v<T> || std::is_enum_v<T>));
}
}  // namespace detail

template <class T>
LogArg pub(const T& v) {
    return detail::makeLogArg(v, false);
}
template <class T>
LogArg priv(const T& v) {
    return detail::makeLogArg(v, true);
}

struct LogRecord {
    LogLevel level;
    std::string category;
    std::string message;  // private arguments already redacted unless debug logging is on
};

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogRecord& record) = 0;
};

// printf-style formatting: %s %d %u %ld %lld %f %.Nf %g %x %@ %%, with optional {public}/{private}/{bool}
// annotations ("%{public}s", "%{bool}d").
std::string formatLog(std::string_view format, const std::vector<LogArg>& args, bool revealPrivate);

// One logger per component, named by its category.
class Logger {
public:
    explicit Logger(std::string category) : category_(std::move(category)) {}

    template <class... A>
    void debug(std::string_view format, const A&... args) const {
        if (!debugEnabled()) return;
        log(LogLevel::debug, format, {detail::toLogArg(args)...});
    }
    template <class... A>
    void info(std::string_view format, const A&... args) const {
        log(LogLevel::info, format, {detail::toLogArg(args)...});
    }
    template <class... A>
    void error(std::string_view format, const A&... args) const {
        log(LogLevel::error, format, {detail::toLogArg(args)...});
    }

    const std::string& category() const { return category_; }

    // Debug logging shows debug lines and private arguments. Starts on when QUORVEL_DEBUG_LOG=1.
    static void setDebugEnabled(bool enabled);
    static bool debugEnabled();
    static void addSink(std::shared_ptr<LogSink> sink);
    static void removeSink(const std::shared_ptr<LogSink>& sink);
    // Turns the built-in stderr sink on or off (on by default).
    static void setStderrEnabled(bool enabled);

private:
    void log(LogLevel level, std::string_view format, const std::vector<LogArg>& args) const;
    std::string category_;
};

}  // namespace quorvel
