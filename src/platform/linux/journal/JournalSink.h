#pragma once

#include "core/Logger.h"

namespace quorvel {

// Sends log lines to journald under the application's identifier, with the category as a field.
class JournalSink final : public LogSink {
public:
    void write(const LogRecord& record) override;
};

}  // namespace quorvel
