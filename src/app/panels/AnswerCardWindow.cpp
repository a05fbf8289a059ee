/*
 * Shows live-answer states on a floating card and adapts that card to the AnswerPanelWindow
 * interface. setContent() turns a state into a header line, a question and a body, with long text
 * cut by limitLines(). The height depends on that content, so a caller sets the content first,
 * then reads fittingSize() and places the panel with setFrame(). The window is larger than the
 * card by a margin on every side, which paintEvent() leaves unpainted.
 */
#include "app/panels/AnswerCardWindow.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QVBoxLayout>
#include <cmath>

#include "app/panels/DesktopScreens.h"
#include "app/panels/FloatingPanel.h"
#include "app/panels/Spinner.h"

namespace quorvel {

namespace {

// Limits on lines after wrapping, not on paragraphs in the source text.
constexpr int questionLines = 2;
constexpr int replyLines = 14;
constexpr int errorLines = 6;
// Matches the width the layout leaves to the labels: the window is cardWidth plus two margins, and
// the layout takes a margin and an inset off both sides.
constexpr int textWidth = AnswerCardWindow::cardWidth - 2 * AnswerCardWindow::inset;

const QColor secondaryText(60, 60, 67, 200);
const QColor primaryText(20, 20, 22);
const QColor orange(230, 126, 0);

QFont calloutFont(bool semibold) {
    QFont font;
    font.setPixelSize(13);
    if (semibold) font.setWeight(QFont::DemiBold);
    return font;
}

QFont bodyFont() {
    QFont font;
    font.setPixelSize(14);
    return font;
}

// WindowText is the palette role a QLabel draws its text with.
void setTextColor(QLabel* label, const QColor& color) {
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
}

// A freedesktop icon when the theme has it; nothing otherwise (the text says enough).
QPixmap themeSymbol(const char* name) {
    const QIcon icon = QIcon::fromTheme(QString::fromLatin1(name));
    return icon.isNull() ? QPixmap() : icon.pixmap(14, 14);
}

}  // namespace

// Wraps the text itself and returns it with explicit line breaks. It gathers at most one line more
// than allowed, which is enough to know that something was cut: with a limit of 2, finding a third
// line stops the work, and the second then ends in an ellipsis.
QString limitLines(const QString& text, const QFont& font, int width, int maxLines) {
    QStringList lines;
    const QFontMetricsF metrics(font);
    // QTextLayout does not start a new line at '\n', so paragraphs are laid out one by one.
    const QStringList paragraphs = text.split('\n');
    for (int p = 0; p < paragraphs.size() && lines.size() <= maxLines; ++p) {
        QTextLayout layout(paragraphs[p], font);
        layout.beginLayout();
        for (;;) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            // The width decides how much text the line takes, so it must be set before
            // textLength() is read.
            line.setLineWidth(width);
            // Trimming drops the space left at the wrap point.
            lines << paragraphs[p].mid(line.textStart(), line.textLength()).trimmed();
            if (lines.size() > maxLines) break;
        }
        layout.endLayout();
        if (paragraphs[p].isEmpty()) lines << QString();
    }
    if (lines.size() > maxLines) {
        lines = lines.mid(0, maxLines);
        // A short last line simply gains the mark, while a full one is shortened until text and
        // mark fit the width.
        lines.last() = metrics.elidedText(lines.last() + QStringLiteral(" …"), Qt::ElideRight, width);
        // Makes sure the mark is there whatever form elidedText() returned.
        if (!lines.last().endsWith(QChar(0x2026))) lines.last() += QChar(0x2026);
    }
    return lines.join('\n');
}

AnswerCardWindow::AnswerCardWindow() {
    makeFloatingPanel(*this);
    setWindowTitle("Quorvel Live Answer");
    setFixedWidth(cardWidth + 2 * margin);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(margin + inset, margin + inset, margin + inset, margin + inset);
    outer->setSpacing(8);
    // Keeps the window's minimum size in step with the content, so it cannot be squeezed below
    // what the labels need.
    outer->setSizeConstraint(QLayout::SetMinimumSize);

    auto* header = new QHBoxLayout();
    header->setSpacing(8);
    symbol_ = new QLabel(this);
    spinner_ = new Spinner(this, 12);
    status_ = new QLabel(this);
    status_->setFont(calloutFont(true));
    answerLast_ = new QToolButton(this);
    answerLast_->setText("Answer last");
    answerLast_->setIcon(QIcon::fromTheme("view-refresh"));
    answerLast_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    answerLast_->setAutoRaise(true);
    // A click must not move the keyboard focus to the button.
    answerLast_->setFocusPolicy(Qt::NoFocus);
    answerLast_->setToolTip("Suggest a reply to the last thing said");
    answerLast_->setFont(calloutFont(true));
    // Reads action_ at the time of the click, so this one connection serves whichever callback
    // setContent() stored last. An empty callback makes the click do nothing.
    connect(answerLast_, &QToolButton::clicked, this, [this] {
        if (action_) action_();
    });
    header->addWidget(symbol_, 0, Qt::AlignVCenter);
    header->addWidget(spinner_, 0, Qt::AlignVCenter);
    header->addWidget(status_, 0, Qt::AlignVCenter);
    header->addStretch(1);
    header->addWidget(answerLast_, 0, Qt::AlignVCenter);
    outer->addLayout(header);

    question_ = new QLabel(this);
    question_->setFont(calloutFont(false));
    question_->setTextFormat(Qt::PlainText);
    setTextColor(question_, secondaryText);
    body_ = new QLabel(this);
    body_->setFont(bodyFont());
    body_->setTextFormat(Qt::PlainText);
    setTextColor(body_, primaryText);
    outer->addWidget(question_);
    outer->addWidget(body_);
    // Gives the card a complete state from the start, so that fittingSize() is meaningful before
    // the first outside call.
    setContent(AnswerPanelContent::listening(), nullptr);
}

// Every call replaces the callback as well as the content, so passing nullptr removes the earlier
// one. Fields a state does not fill stay empty, which clears what the previous state showed.
void AnswerCardWindow::setContent(const AnswerPanelContent& content, std::function<void()> answerLast) {
    action_ = std::move(answerLast);
    using Kind = AnswerPanelContent::Kind;
    QPixmap symbol;
    QString status;
    QColor statusColor = secondaryText;
    QString question, body;
    switch (content.kind) {
    case Kind::working:
        status = QStringLiteral("Answering…");
        question = QString::fromStdString(content.question);
        break;
    case Kind::answer:
        symbol = themeSymbol("mail-message");
        // One decimal in the user's locale: 2.34 seconds reads "2.3 s", or "2,3 s" where a comma
        // is used.
        status =
            QStringLiteral("Suggested reply · ") + QLocale().toString(content.seconds, 'f', 1) + QStringLiteral(" s");
        question = QString::fromStdString(content.question);
        body = QString::fromStdString(content.text);
        break;
    case Kind::error:
        symbol = themeSymbol("dialog-warning");
        status = QStringLiteral("Live answer");
        statusColor = orange;
        // The error message takes the body's place, and the empty question hides its label.
        body = QString::fromStdString(content.text);
        break;
    case Kind::listening:
        symbol = themeSymbol("audio-input-microphone");
        status = QStringLiteral("Listening for questions");
        break;
    }
    symbol_->setPixmap(symbol);
    // Hidden when there is no pixmap, so the header keeps no gap for it. That covers a theme
    // without the icon and the working state, where the spinner stands in its place.
    symbol_->setVisible(!symbol.isNull());
    spinner_->setVisible(content.kind == Kind::working);
    status_->setText(status);
    setTextColor(status_, statusColor);
    // The labels do not wrap by themselves; their height follows from the line breaks put in here.
    question_->setText(limitLines(question, question_->font(), textWidth, questionLines));
    // While working or answering the label stays visible even if the question is empty.
    question_->setVisible(!question.isEmpty() || content.kind == Kind::working || content.kind == Kind::answer);
    const int bodyLines = content.kind == Kind::error ? errorLines : replyLines;
    body_->setText(limitLines(body, body_->font(), textWidth, bodyLines));
    body_->setVisible(content.kind == Kind::answer || content.kind == Kind::error);
    setAccessibleName(status);
    update();
}

QSize AnswerCardWindow::fittingSize() {
    // Applies pending layout changes first, as the minimum height could otherwise still belong to
    // the previous content.
    layout()->activate();
    return {cardWidth + 2 * margin, layout()->minimumSize().height()};
}

// isVisible() is also false while the window itself is hidden, so this and bodyText() then return
// an empty string.
QString AnswerCardWindow::questionText() const { return question_->isVisible() ? question_->text() : QString(); }
QString AnswerCardWindow::bodyText() const { return body_->isVisible() ? body_->text() : QString(); }
QString AnswerCardWindow::statusText() const { return status_->text(); }

void AnswerCardWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    // Taking the margin off both sides leaves a card exactly cardWidth wide.
    card.addRoundedRect(QRectF(rect()).adjusted(margin, margin, -margin, -margin), 16, 16);
    p.fillPath(card, QColor(246, 246, 248, 235));
    p.setPen(QPen(QColor(0, 0, 0, 40), 1));
    p.drawPath(card);
}

namespace {

class QtAnswerPanelWindow final : public AnswerPanelWindow {
public:
    // The panel is on screen as soon as it is constructed, in its listening state at the origin,
    // until setFrame() moves it.
    QtAnswerPanelWindow() : window_(new AnswerCardWindow()) {
        window_->resize(window_->fittingSize());
        window_->move(0, 0);
        window_->show();
        window_->raise();
    }
    // The card has no parent widget, so this wrapper owns it and must delete it.
    ~QtAnswerPanelWindow() override { delete window_; }
    void setContent(const AnswerPanelContent& content, std::function<void()> answerLast) override {
        window_->setContent(content, std::move(answerLast));
    }
    Size fittingSize() override {
        const QSize s = window_->fittingSize();
        return {double(s.width()), double(s.height())};
    }
    void setFrame(Rect frame) override {
        // Position and size are rounded separately to whole pixels, halves away from zero: 10.5
        // becomes 11.
        window_->setGeometry(int(std::lround(frame.x)), int(std::lround(frame.y)), int(std::lround(frame.width)),
                             int(std::lround(frame.height)));
        window_->update();
    }
    // Only hides the card; it lives on until the wrapper is destroyed.
    void orderOut() override { window_->hide(); }

private:
    AnswerCardWindow* window_;
};

}  // namespace

Point QtAnswerPanelDesktop::mouseLocation() { return pointerLocation(); }

std::vector<Screen> QtAnswerPanelDesktop::screens() { return desktopScreens(); }

std::unique_ptr<AnswerPanelWindow> QtAnswerPanelDesktop::makePanel() { return std::make_unique<QtAnswerPanelWindow>(); }

}  // namespace quorvel
