#include "platform/linux/journal/JournalSink.h"

#include <syslog.h>
#include <systemd/sd-journal.h>

namespace quorvel {

void JournalSink::write(const LogRecord& record) {
    int priority = record.level == LogLevel::error ? LOG_ERR : record.level == LogLevel::info ? LOG_INFO : LOG_DEBUG;
    sd_journal_send("MESSAGE=%s", record.message.c_str(), "PRIORITY=%i", priority, "SYSLOG_IDENTIFIER=%s",
                    QUORVEL_BUNDLE_ID, "QUORVEL_CATEGORY=%s", record.category.c_str(), nullptr);
}

}  // namespace quorvel
