#include "testing/LogCapture.h"

#include <algorithm>
#include <mutex>

namespace quorvel {

struct LogCapture::Sink : LogSink {
    mutable std::mutex mutex;
    std::vector<LogRecord> records;
    void write(const LogRecord& r) override {
        std::lock_guard lock(mutex);
        records.push_back(r);
    }
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { Logger::addSink(sink_); }
LogCapture::~LogCapture() { Logger::removeSink(sink_); }

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->records;
}

std::size_t LogCapture::count(std::string_view text, std::string_view category) const {
    std::lock_guard lock(sink_->mutex);
    return std::count_if(sink_->records.begin(), sink_->records.end(), [&](const LogRecord& r) {
        return (category.empty() || r.category == category) && r.message.find(text) != std::string::npos;
    });
}

bool LogCapture::contains(std::string_view text, std::string_view category) const { return count(text, category) > 0; }

void LogCapture::clear() {
    std::lock_guard lock(sink_->mutex);
    sink_->records.clear();
}

}  // namespace quorvel
