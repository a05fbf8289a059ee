#pragma once

#include <QTextEdit>
#include <optional>
#include <string>
#include <vector>

#include "audio/AudioSource.h"
#include "meetings/TranscriptSegment.h"

namespace quorvel {

// One transcript line: speaker, time and the recognised words.
struct SegmentRowData {
    std::string id;  // identity of a final row; empty for text still being recognised
    AudioSource source = AudioSource::microphone;
    std::optional<double> time;  // seconds since the start of the recording
    std::string text;
    bool operator==(const SegmentRowData&) const = default;
};

SegmentRowData segmentRow(const TranscriptSegment& segment);

// A read-only, selectable transcript: final rows kept by id, followed by the rows still being recognised at
// half opacity, followed by an empty one-point marker block that scrolling aims at. Rows are laid out as
// three columns ("Me"/"Them" 44 pt, the time 52 pt, then the wrapping text) with tab stops and a hanging
// indent, so a long meeting is one document rather than thousands of widgets.
class TranscriptView final : public QTextEdit {
public:
    explicit TranscriptView(QWidget* parent = nullptr);

    // Brings the final rows to `rows` by removing and inserting blocks: rows that left (an echo filtered out)
    // disappear and new ones appear, the rest stay as they are.
    void setFinalRows(const std::vector<SegmentRowData>& rows);
    void setVolatileRows(const std::vector<SegmentRowData>& rows);
    // Turns of a processed meeting: the speaker and the time over the (cleaned) text. Replaces everything.
    void setTurns(const std::vector<TranscriptTurn>& turns);

    void scrollToBottom();
    int scrollsToBottom() const { return scrolls_; }

    // The plain text of each row in order ("Me\t00:12\thello"), for tests and accessibility checks.
    std::vector<std::string> rowTexts() const;
    std::size_t finalRowCount() const { return finalIds_.size(); }
    std::size_t volatileRowCount() const { return volatileRows_.size(); }

private:
    void clearAll();
    void insertRow(int blockNumber, const SegmentRowData& row, bool dim);
    void removeBlocks(int blockNumber, int count);

    std::vector<std::string> finalIds_;
    std::vector<SegmentRowData> volatileRows_;
    int rowBlocks_ = 0;  // blocks before the marker
    int scrolls_ = 0;
};

}  // namespace quorvel
