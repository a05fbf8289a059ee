#pragma once

#include <QString>
#include <QTextBrowser>
#include <vector>

class QTextDocumentFragment;

namespace quorvel {

// One line of the notes, read on its own: the notes writer's Markdown has headings, task items, bullets
// and paragraphs, and no block structure across lines.
struct MarkdownBlock {
    enum class Kind { heading, openTask, doneTask, bullet, paragraph };
    Kind kind = Kind::paragraph;
    QString text;  // what follows the marker, still to be read as inline Markdown
    int line = 0;  // position of its line
    bool operator==(const MarkdownBlock&) const = default;
};

// The lines of `markdown` (every line or paragraph break character ends a line by itself), each trimmed of
// spaces and tabs and matched against the rules in order; empty lines give no block.
std::vector<MarkdownBlock> markdownBlocks(const QString& markdown);
// The block of one line, or none for an empty one.
std::optional<MarkdownBlock> markdownLine(const QString& line);

// Inline Markdown of one piece, trimmed: emphasis, strong emphasis, code spans and links are styled;
// block syntax at its start (a heading mark, list or quote marker, rule, fence or numbered-list marker)
// stays literal and runs of spaces stay as written. Falls back to the plain trimmed piece.
QTextDocumentFragment markdownInline(const QString& piece);
// The piece with the block syntax at its start escaped, as given to the Markdown reader.
QString escapeBlockSyntax(const QString& piece);

// The meeting notes: a selectable column of the blocks of every line, 6 pt apart. Links open in the
// browser only for web and mail addresses.
class MarkdownNotesView final : public QTextBrowser {
public:
    explicit MarkdownNotesView(QWidget* parent = nullptr);
    void setMarkdown(const QString& markdown);
    const std::vector<MarkdownBlock>& blocks() const { return blocks_; }

private:
    std::vector<MarkdownBlock> blocks_;
};

}  // namespace quorvel
