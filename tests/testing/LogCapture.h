#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "core/Logger.h"

namespace quorvel {

// Records every log line while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // Whether some line (of the category, when given) contains `text`.
    bool contains(std::string_view text, std::string_view category = {}) const;
    std::size_t count(std::string_view text, std::string_view category = {}) const;
    void clear();

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace quorvel
