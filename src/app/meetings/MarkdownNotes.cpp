/*
 * Turns the Markdown of meeting notes into styled text, one line at a time. The view's setMarkdown
 * has markdownBlocks cut the text into lines, and markdownLine decides each line's kind by its
 * marker. Each block then becomes one text block of the document, with margins and marker chosen
 * here. Qt's Markdown reader is used just for the inline part: markdownInline first has
 * escapeBlockSyntax disarm a leading block marker, so the reader cannot start a list or heading of
 * its own. The parsing functions keep no state, while the view keeps the blocks it last showed.
 */
#include "app/meetings/MarkdownNotes.h"

#include <QDesktopServices>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <optional>

namespace quorvel {

namespace {

// Covers LF, VT, FF, CR, NEL and the Unicode line and paragraph separators. Each counts alone, so
// CR LF ends two lines.
bool isLineBreak(QChar c) {
    ushort u = c.unicode();
    return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

// Tabs and every Unicode space separator; line breaks are gone before this.
bool isBlank(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

// For a string of blanks alone, begin reaches end, the second loop does not run and the result is
// empty.
QString trimmed(const QString& s) {
    qsizetype begin = 0, end = s.size();
    while (begin < end && isBlank(s[begin])) ++begin;
    while (end > begin && isBlank(s[end - 1])) --end;
    return s.mid(begin, end - begin);
}

}  // namespace

// The first matching rule wins, so the order matters: "- [ ] call" also starts with "- " and would
// become a bullet if bullets were tested before tasks. Trimming comes first, so a lone "- " is
// just "-" by then and ends up a paragraph.
std::optional<MarkdownBlock> markdownLine(const QString& rawLine) {
    using Kind = MarkdownBlock::Kind;
    QString line = trimmed(rawLine);
    if (line.startsWith(u'#')) {
        // The marks are counted but their number is dropped, as all levels look alike. No space is
        // needed after them: "##Plan" gives "Plan", while "## Plan" gives " Plan", whose space
        // markdownInline trims.
        qsizetype n = 0;
        while (n < line.size() && line[n] == u'#') ++n;
        return MarkdownBlock{Kind::heading, line.mid(n)};
    }
    if (line.startsWith(QStringLiteral("- [ ] ")) || line.startsWith(QStringLiteral("* [ ] ")))
        return MarkdownBlock{Kind::openTask, line.mid(6)};
    if (line.startsWith(QStringLiteral("- [x] ")) || line.startsWith(QStringLiteral("- [X] ")))
        return MarkdownBlock{Kind::doneTask, line.mid(6)};
    // The bullet sign is a single UTF-16 unit, so two units are cut for all three markers.
    if (line.startsWith(QStringLiteral("- ")) || line.startsWith(QStringLiteral("* ")) ||
        line.startsWith(QStringLiteral("\u2022 ")))
        return MarkdownBlock{Kind::bullet, line.mid(2)};
    if (!line.isEmpty()) return MarkdownBlock{Kind::paragraph, line};
    return std::nullopt;
}

std::vector<MarkdownBlock> markdownBlocks(const QString& markdown) {
    std::vector<MarkdownBlock> blocks;
    int lineNumber = 0;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= markdown.size(); ++i) {
        if (i < markdown.size() && !isLineBreak(markdown[i])) continue;
        if (auto block = markdownLine(markdown.mid(start, i - start))) {
            block->line = lineNumber;
            blocks.push_back(std::move(*block));
        }
        // Counted for empty lines as well, so a block's number is its place in the source and not
        // in the result.
        ++lineNumber;
        start = i + 1;
    }
    return blocks;
}

// Expects a trimmed piece, as the patterns are anchored at the first character and do not allow
// for indentation. At most one backslash is added: "- a" becomes "\- a" and "3. Budget" becomes
// "3\. Budget".
QString escapeBlockSyntax(const QString& piece) {
    // A mark must be followed by a space or the end, so "#tag" is left alone; Markdown does not
    // read that as a heading either.
    static const QRegularExpression heading(QStringLiteral("^#{1,6}(\\s|$)"));
    static const QRegularExpression listOrQuote(QStringLiteral("^([-+*](\\s|$)|>)"));
    static const QRegularExpression rule(QStringLiteral("^(?:(?:-[ \\t]*){3,}|(?:\\*[ \\t]*){3,}|(?:_[ \\t]*){3,})$"));
    static const QRegularExpression fence(QStringLiteral("^(```|~~~)"));
    static const QRegularExpression ordered(QStringLiteral("^(\\d{1,9})([.)])(\\s|$)"));
    static const QRegularExpression setext(QStringLiteral("^=+[ \\t]*$"));
    if (heading.match(piece).hasMatch() || listOrQuote.match(piece).hasMatch() || rule.match(piece).hasMatch() ||
        fence.match(piece).hasMatch() || setext.match(piece).hasMatch()) {
        return u'\\' + piece;
    }
    if (auto m = ordered.match(piece); m.hasMatch()) {
        // Escaping the digit would not help; the marker's punctuation is what makes it a list.
        return m.captured(1) + u'\\' + piece.mid(m.capturedLength(1));
    }
    return piece;
}

QTextDocumentFragment markdownInline(const QString& rawPiece) {
    QString piece = trimmed(rawPiece);
    if (piece.isEmpty()) return {};
    // Without any inline syntax character the reader would give the text back as it is; skip it.
    static const QRegularExpression inlineSyntax(QStringLiteral("[*_`\\[\\]<>\\\\&!~]|https?:|www\\."));
    if (!inlineSyntax.match(piece).hasMatch()) return QTextDocumentFragment::fromPlainText(piece);
    QTextDocumentFragment styled =
        QTextDocumentFragment::fromMarkdown(escapeBlockSyntax(piece), QTextDocument::MarkdownNoHTML);
    // Some input reads as valid Markdown but shows nothing, such as a link reference definition.
    // The plain piece is used then, so the line does not vanish.
    if (styled.isEmpty() || styled.toPlainText().trimmed().isEmpty())
        return QTextDocumentFragment::fromPlainText(piece);
    return styled;
}

MarkdownNotesView::MarkdownNotesView(QWidget* parent) : QTextBrowser(parent) {
    setObjectName("markdownNotes");
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextBrowserInteraction);
    // With links left to the browser widget, a click would load the target in place of the notes.
    // Off, a click just emits anchorClicked, which is handled below.
    setOpenLinks(false);
    setFrameShape(QFrame::NoFrame);
    document()->setDocumentMargin(16);
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
        // Notes are written by a language model; only addresses for the browser or the mail program open.
        QString scheme = url.scheme().toLower();
        if (scheme == "http" || scheme == "https" || scheme == "mailto") QDesktopServices::openUrl(url);
    });
}

void MarkdownNotesView::setMarkdown(const QString& markdown) {
    using Kind = MarkdownBlock::Kind;
    blocks_ = markdownBlocks(markdown);
    document()->clear();
    QTextCursor cursor(document());
    // Groups the edits into one, so the document is not laid out again after each insertion.
    cursor.beginEditBlock();
    QFont base = font();
    bool first = true;
    for (const auto& block : blocks_) {
        QTextBlockFormat format;
        format.setBottomMargin(6);
        QTextCharFormat chars;
        QString prefix;
        switch (block.kind) {
        case Kind::heading: {
            format.setTopMargin(8);
            QFont heading = base;
            heading.setPointSizeF(base.pointSizeF() * 1.25);
            heading.setWeight(QFont::DemiBold);
            chars.setFont(heading);
            break;
        }
        case Kind::openTask: prefix = QStringLiteral("\u2610\t"); break;
        case Kind::doneTask: prefix = QStringLiteral("\u2611\t"); break;
        case Kind::bullet: prefix = QStringLiteral("\u2022\t"); break;
        case Kind::paragraph: break;
        }
        // A hanging indent: the left margin moves the whole block in by 18 and the negative text
        // indent pulls the first line back by 18. The marker stands at the edge, and wrapped lines
        // align with the text after the tab.
        if (!prefix.isEmpty()) {
            constexpr qreal indent = 18;
            format.setLeftMargin(indent);
            format.setTextIndent(-indent);
            format.setTabPositions({QTextOption::Tab(indent, QTextOption::LeftTab)});
        }
        // A cleared document still holds one empty block. The first item takes it over; inserting
        // a block for it would leave a blank line on top.
        if (first) {
            cursor.setBlockFormat(format);
            first = false;
        } else {
            cursor.insertBlock(format);
        }
        cursor.setBlockCharFormat(chars);
        cursor.setCharFormat(chars);
        if (!prefix.isEmpty()) cursor.insertText(prefix, chars);
        int from = cursor.position();
        QTextDocumentFragment inline_ = markdownInline(block.text);
        if (!inline_.isEmpty()) cursor.insertFragment(inline_);
        if (block.kind == Kind::heading) {
            // The heading style over whatever inline styling the text brought.
            QTextCursor span(document());
            span.setPosition(from);
            span.setPosition(cursor.position(), QTextCursor::KeepAnchor);
            // Holds size and weight alone, so merging it keeps the links, italics and code styling
            // inside the heading. With a 10 pt base font the heading gets 12.5 pt.
            QTextCharFormat weight;
            weight.setFontPointSize(base.pointSizeF() * 1.25);
            weight.setFontWeight(QFont::DemiBold);
            span.mergeCharFormat(weight);
        }
        // A fragment brings its own block format; the line's format holds.
        cursor.setBlockFormat(format);
    }
    cursor.endEditBlock();
}

}  // namespace quorvel
