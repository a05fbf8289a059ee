/*
 * Keeps a transcript in one text document with one block per live row: final rows, then volatile
 * rows, then the marker. A row's index is thus its block number, which is how insertRow() and
 * removeBlocks() find their place. Those two change only the document and rowBlocks_; their
 * callers must bring finalIds_ and volatileRows_ into line. setTurns() instead fills the document
 * with two blocks per turn and leaves both lists empty.
 */
#include "app/meetings/TranscriptView.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <unordered_set>

#include "meetings/FormatElapsed.h"

namespace quorvel {

namespace {

constexpr qreal kSpeakerColumn = 44;
constexpr qreal kTimeColumn = 52;
constexpr qreal kColumnGap = 10;
// The text starts at 44 + 10 + 52 + 10 = 116.
constexpr qreal kTextColumn = kSpeakerColumn + kColumnGap + kTimeColumn + kColumnGap;

QColor purple() { return QColor(150, 70, 200); }

QColor speakerColor(AudioSource source, const QPalette& palette) {
    return source == AudioSource::system ? purple() : palette.color(QPalette::Highlight);
}

// The base font must be sized in points, because pointSizeF() gives -1 for a font sized in pixels.
QTextCharFormat captionFormat(const QFont& base, QColor color, bool semibold, bool monospaced) {
    QTextCharFormat format;
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * 0.85);
    if (semibold) font.setWeight(QFont::DemiBold);
    if (monospaced) {
        font.setFamilies({"monospace"});
        font.setStyleHint(QFont::Monospace);
    }
    format.setFont(font);
    format.setForeground(color);
    return format;
}

// Scales the colour's own alpha, so one that is already half transparent drops to a quarter.
QColor dimmed(QColor color, bool dim) {
    if (dim) color.setAlphaF(color.alphaF() * 0.5);
    return color;
}

}  // namespace

SegmentRowData segmentRow(const TranscriptSegment& segment) {
    return {segment.id.string(), segment.source, segment.start, segment.text};
}

TranscriptView::TranscriptView(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The document is edited only by code, and an undo history would grow with every row.
    setUndoRedoEnabled(false);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    document()->setDocumentMargin(12);
    clearAll();
}

// A cleared document still has one empty block, which becomes the marker. The lists and the count
// are reset with it, since they describe blocks that are gone.
void TranscriptView::clearAll() {
    document()->clear();
    // The marker: the one block that always stays, one point high.
    QTextCursor cursor(document());
    QTextBlockFormat marker;
    marker.setLineHeight(1, QTextBlockFormat::FixedHeight);
    cursor.setBlockFormat(marker);
    finalIds_.clear();
    volatileRows_.clear();
    rowBlocks_ = 0;
}

// `blockNumber` runs from 0 to rowBlocks_, the latter meaning just before the marker. The row's
// text must hold no line breaks, because insertText() would make extra blocks of them and block
// numbers would stop matching row indices.
void TranscriptView::insertRow(int blockNumber, const SegmentRowData& row, bool dim) {
    QTextBlock at = document()->findBlockByNumber(blockNumber);
    QTextCursor cursor(at);
    cursor.beginEditBlock();
    // Saved now because the block in this place is about to become the new row; its old formats
    // move on to the block split off below.
    QTextBlockFormat markerFormat = at.blockFormat();
    QTextCharFormat markerChars = at.charFormat();
    // The new row's text goes in front of block `blockNumber`, which is then split off behind it.
    const QPalette& pal = palette();
    QFont base = font();
    cursor.insertText(row.source == AudioSource::system ? "Them" : "Me",
                      captionFormat(base, dimmed(speakerColor(row.source, pal), dim), true, false));
    cursor.insertText("\t", QTextCharFormat());
    QColor tertiary = pal.color(QPalette::PlaceholderText);
    // Without a time this cell is empty, but both tabs stay, so the words still start in the text
    // column.
    cursor.insertText(row.time ? QString::fromStdString(formatElapsed(*row.time)) : QString(),
                      captionFormat(base, dimmed(tertiary, dim), false, true));
    cursor.insertText("\t", QTextCharFormat());
    QTextCharFormat body;
    body.setForeground(dimmed(pal.color(QPalette::Text), dim));
    cursor.insertText(QString::fromStdString(row.text), body);
    // Whatever stood behind the cursor moves into the next block: inserting at 2 turns the old
    // block 2 into block 3, with its own formats back.
    cursor.insertBlock(markerFormat, markerChars);

    QTextBlockFormat format;
    format.setLeftMargin(kTextColumn);
    // Cancels the margin for the first line, 116 - 116 = 0, so the speaker starts at the left edge
    // and wrapped lines start at 116.
    format.setTextIndent(-kTextColumn);
    format.setTabPositions({QTextOption::Tab(kSpeakerColumn + kColumnGap, QTextOption::LeftTab),
                            QTextOption::Tab(kTextColumn, QTextOption::LeftTab)});
    format.setBottomMargin(10);
    // Looked up again because `cursor` now stands in the block behind the row.
    QTextCursor rowCursor(document()->findBlockByNumber(blockNumber));
    rowCursor.setBlockFormat(format);
    cursor.endEditBlock();
    ++rowBlocks_;
}

// Selects from the start of the first block to the start of the one after the last, so the
// paragraph breaks go too. That following block has to exist; the marker guarantees it as long as
// the range stays within rowBlocks_.
void TranscriptView::removeBlocks(int blockNumber, int count) {
    if (count <= 0) return;
    QTextBlock first = document()->findBlockByNumber(blockNumber);
    QTextBlock after = document()->findBlockByNumber(blockNumber + count);
    QTextCursor cursor(document());
    cursor.setPosition(first.position());
    cursor.setPosition(after.position(), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    rowBlocks_ -= count;
}

// Rows are matched by id alone, so the text under an id counts as fixed once shown. Going from a,
// b, c to a, c, d keeps a, removes b at block 1, keeps c and inserts d at block 2. Volatile rows
// behind them just shift.
void TranscriptView::setFinalRows(const std::vector<SegmentRowData>& rows) {
    std::unordered_set<std::string> newIds;
    for (const auto& r : rows) newIds.insert(r.id);
    std::unordered_set<std::string> oldIds(finalIds_.begin(), finalIds_.end());

    // Walk both lists: rows that left are removed, new rows inserted in place, kept rows left alone.
    std::vector<std::string> result;
    std::size_t i = 0, j = 0;
    int block = 0;
    bool reordered = false;
    // `block` equals result.size() at the top of each pass: it is the number of final rows already
    // in place.
    while (i < finalIds_.size() || j < rows.size()) {
        if (i < finalIds_.size() && j < rows.size() && finalIds_[i] == rows[j].id) {
            result.push_back(rows[j].id);
            ++i, ++j, ++block;
        } else if (i < finalIds_.size() && !newIds.count(finalIds_[i])) {
            removeBlocks(block, 1);
            ++i;
        } else if (j < rows.size() && !oldIds.count(rows[j].id)) {
            insertRow(block, rows[j], false);
            result.push_back(rows[j].id);
            ++j, ++block;
        } else {
            // Both next ids are known to the other list but do not line up, as when a, b becomes
            // b, a. A repeat of an id that was already shown also ends here.
            reordered = true;
            break;
        }
    }
    if (reordered) {
        // Not a change the recorder makes; start over rather than guess.
        auto volatileRows = volatileRows_;
        // This empties volatileRows_ too, hence the copy taken above.
        clearAll();
        for (std::size_t k = 0; k < rows.size(); ++k) insertRow(static_cast<int>(k), rows[k], false);
        for (std::size_t k = 0; k < volatileRows.size(); ++k)
            insertRow(static_cast<int>(rows.size() + k), volatileRows[k], true);
        volatileRows_ = volatileRows;
        result.clear();
        for (const auto& r : rows) result.push_back(r.id);
    }
    finalIds_ = std::move(result);
}

// Volatile rows have no usable ids, so any difference replaces the whole group. It starts right
// behind the final rows, which makes finalIds_ the source of its position.
void TranscriptView::setVolatileRows(const std::vector<SegmentRowData>& rows) {
    if (rows == volatileRows_) return;
    int first = static_cast<int>(finalIds_.size());
    removeBlocks(first, static_cast<int>(volatileRows_.size()));
    for (std::size_t k = 0; k < rows.size(); ++k) insertRow(first + static_cast<int>(k), rows[k], true);
    volatileRows_ = rows;
}

void TranscriptView::setTurns(const std::vector<TranscriptTurn>& turns) {
    clearAll();
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    const QPalette& pal = palette();
    QFont base = font();
    for (const auto& turn : turns) {
        QTextBlockFormat header;
        header.setBottomMargin(3);
        // Takes over the block left by clearAll() or by the previous turn and replaces the format
        // it had.
        cursor.setBlockFormat(header);
        cursor.insertText(QString::fromStdString(turn.speaker),
                          captionFormat(base, speakerColor(turn.source, pal), true, false));
        cursor.insertText("        ", QTextCharFormat());
        cursor.insertText(QString::fromStdString(formatElapsed(turn.start)),
                          captionFormat(base, pal.color(QPalette::PlaceholderText), false, true));
        QTextBlockFormat text;
        text.setBottomMargin(12);
        cursor.insertBlock(text, QTextCharFormat());
        // A cleaned text wins whenever it is present, even if empty.
        cursor.insertText(QString::fromStdString(turn.cleanedText.value_or(turn.text)), QTextCharFormat());
        cursor.insertBlock();
        rowBlocks_ += 2;
    }
    // The last insertBlock() left one empty block, which becomes the new marker; with no turns it
    // is the one from clearAll().
    QTextBlockFormat marker;
    marker.setLineHeight(1, QTextBlockFormat::FixedHeight);
    cursor.setBlockFormat(marker);
    cursor.endEditBlock();
}

void TranscriptView::scrollToBottom() {
    ++scrolls_;
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bar->maximum());
}

// Stops after rowBlocks_ blocks to leave out the marker. After setTurns() a turn gives two
// entries, its header and its text.
std::vector<std::string> TranscriptView::rowTexts() const {
    std::vector<std::string> texts;
    int n = 0;
    for (QTextBlock b = document()->begin(); b.isValid() && n < rowBlocks_; b = b.next(), ++n) {
        texts.push_back(b.text().toStdString());
    }
    return texts;
}

}  // namespace quorvel
