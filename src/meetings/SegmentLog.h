#pragma once

#include <filesystem>
#include <vector>

#include "meetings/TranscriptSegment.h"

namespace quorvel {

// The append-only "segments.jsonl" of one running meeting: one encoded segment and a line feed per
// final result, so the transcript survives a crash. An existing log is continued, never truncated.
class SegmentLog {
public:
    // Throws std::system_error when the file can't be opened.
    explicit SegmentLog(const std::filesystem::path& url);
    ~SegmentLog();
    SegmentLog(const SegmentLog&) = delete;
    SegmentLog& operator=(const SegmentLog&) = delete;

    // One write of the whole line. Throws JSONEncodingError or std::system_error; the log stays open.
    void append(const TranscriptSegment& segment);
    // Never throws; a failure to close is ignored.
    void close();

private:
    int fd_ = -1;
    bool lineOpen_ = false;  // the file ends in the part of a line a failed write left
};

// The segments of a log in file order. Undecodable lines (a torn last line after a crash) are skipped;
// a missing or unreadable file gives an empty list. Never throws.
std::vector<TranscriptSegment> readSegments(const std::filesystem::path& url);

}  // namespace quorvel
