#include <gtest/gtest.h>

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>

#include "app/meetings/MarkdownNotes.h"

using namespace quorvel;
using Kind = MarkdownBlock::Kind;

TEST(MarkdownBlocks, LineRules) {
    struct Case {
        QString line;
        std::optional<Kind> kind;
        QString text;
    };
    const Case cases[] = {
        {"## Summary", Kind::heading, " Summary"},
        {"#Summary", Kind::heading, "Summary"},
        {"###", Kind::heading, ""},
        {"  \t- indented bullet", Kind::bullet, "indented bullet"},
        {"- [ ] open", Kind::openTask, "open"},
        {"* [ ] open too", Kind::openTask, "open too"},
        {"- [x] done", Kind::doneTask, "done"},
        {"- [X] done", Kind::doneTask, "done"},
        {"* [x] not done", Kind::bullet, "[x] not done"},
        {"- [ ] ", Kind::bullet, "[ ]"},  // trimmed to "- [ ]"
        {"1. first", Kind::paragraph, "1. first"},
        {"---", Kind::paragraph, "---"},
        {"**Bold** start", Kind::paragraph, "**Bold** start"},
        {"\u2022 dot bullet", Kind::bullet, "dot bullet"},
        {"\u2022text", Kind::paragraph, "\u2022text"},
        {"\u00a0\u2003 spaced \u3000", Kind::paragraph, "spaced"},
        {"   ", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto block = markdownLine(c.line);
        ASSERT_EQ(block.has_value(), c.kind.has_value()) << c.line.toStdString();
        if (!block) continue;
        EXPECT_EQ(block->kind, *c.kind) << c.line.toStdString();
        EXPECT_EQ(block->text, c.text) << c.line.toStdString();
    }
}

TEST(MarkdownBlocks, EveryBreakCharacterEndsALine) {
    auto kinds = [](const QString& text) {
        std::vector<std::pair<Kind, QString>> out;
        for (const auto& b : markdownBlocks(text)) out.emplace_back(b.kind, b.text);
        return out;
    };
    auto lf = kinds("# A\n- b\n\nc");
    EXPECT_EQ(kinds("# A\r\n- b\r\n\r\nc"), lf);
    EXPECT_EQ(kinds(QString("# A") + QChar(0x2028) + "- b" + QChar(0x2029) + QChar(0x85) + "c"), lf);
    EXPECT_EQ(lf.size(), 3u);
    EXPECT_TRUE(markdownBlocks("").empty());
    // Positions count every line, empty ones included (CRLF leaves an empty line between).
    auto blocks = markdownBlocks("a\r\nb");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].line, 2);
}

TEST(MarkdownInline, BlockSyntaxStaysLiteralAndInlineStylingWorks) {
    struct Case {
        QString piece;
        QString plain;
    };
    const Case literal[] = {
        {"---", "---"},
        {"1. first", "1. first"},
        {"2) second", "2) second"},
        {"> quote", "> quote"},
        {"# not a heading", "# not a heading"},
        {"+ plus", "+ plus"},
        {"```code", "```code"},
        {"***", "***"},
        {"a  b   c", "a  b   c"},
        {"<b>raw</b>", "<b>raw</b>"},
        {"===", "==="},
    };
    for (const auto& c : literal) {
        EXPECT_EQ(markdownInline(c.piece).toPlainText(), c.plain) << c.piece.toStdString();
    }
    // Styling survives: bold at the start, emphasis, code.
    QTextDocument doc;
    QTextCursor cursor(&doc);
    cursor.insertFragment(markdownInline("**Bold** then *em* and `code`"));
    EXPECT_EQ(doc.toPlainText(), "Bold then em and code");
    auto formatAt = [&](int pos) {
        QTextCursor c(&doc);
        c.setPosition(pos + 1);
        return c.charFormat();
    };
    EXPECT_GE(formatAt(0).fontWeight(), QFont::Bold);
    EXPECT_LT(formatAt(5).fontWeight(), QFont::Bold);
    EXPECT_TRUE(formatAt(10).fontItalic());
    EXPECT_TRUE(markdownInline("   ").isEmpty());
}

TEST(MarkdownNotesView, OneDocumentBlockPerLineBlock) {
    MarkdownNotesView view;
    view.setMarkdown("## Summary\n- [ ] call back\n- [x] sent\n- note\n1. first\n\nplain **bold**");
    QStringList lines;
    for (QTextBlock b = view.document()->begin(); b.isValid(); b = b.next()) lines << b.text();
    EXPECT_EQ(lines,
              (QStringList{"Summary", "\u2610\tcall back", "\u2611\tsent", "\u2022\tnote", "1. first", "plain bold"}));
    view.setMarkdown("");
    EXPECT_EQ(view.document()->toPlainText(), "");
}
