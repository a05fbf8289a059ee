#include "meetings/SegmentLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/Files.h"

namespace quorvel {

SegmentLog::SegmentLog(const std::filesystem::path& url) {
    // O_APPEND: every write lands at the end, which also "moves to the end" of an existing log.
    fd_ = ::open(url.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "Can't open " + url.string());
}

SegmentLog::~SegmentLog() { close(); }

void SegmentLog::append(const TranscriptSegment& segment) {
    std::string line = encodeJSON(Json(segment));
    line += '\n';
    if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "The segment log is closed");
    // A write that failed partway (a full disk) left half a line: end it first, or it would swallow this one.
    const std::size_t ending = lineOpen_ ? 1 : 0;
    if (lineOpen_) line.insert(line.begin(), '\n');
    // One write normally takes the whole line; should the kernel take only part of it, the rest follows at
    // once, because a half line would swallow the next one.
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t written = ::write(fd_, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            const int error = written < 0 ? errno : EIO;
            if (done > 0) lineOpen_ = done > ending;
            throw std::system_error(error, std::generic_category(), "Can't write the segment log");
        }
        done += static_cast<std::size_t>(written);
    }
    lineOpen_ = false;
}

void SegmentLog::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::vector<TranscriptSegment> readSegments(const std::filesystem::path& url) {
    std::vector<TranscriptSegment> segments;
    std::optional<std::string> bytes = readFile(url);
    if (!bytes) return segments;
    std::string_view rest = *bytes;
    while (!rest.empty()) {
        std::size_t newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
        if (line.empty()) continue;
        try {
            segments.push_back(decodeJSON(line).get<TranscriptSegment>());
        } catch (const std::exception&) {
            // A damaged or incomplete line; the others still count.
        }
    }
    return segments;
}

}  // namespace quorvel
