/*
 * A tool button with a popup editor for the recorder's briefing text. Text goes out on each edit
 * through setBriefing and comes in through takeTextFromRecorder, which must not set off the
 * outgoing path. The icon follows the recorder's briefing and not the editor, so it also changes
 * when the text is set elsewhere.
 */
#include "app/meetings/MeetingContextButton.h"

#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/meetings/SymbolIcon.h"

namespace quorvel {

MeetingContextButton::MeetingContextButton(MeetingRecorderModel& recorder, QWidget* parent)
    : QToolButton(parent), recorder_(recorder) {
    setObjectName("contextButton");
    setText("Context");
    setToolTip("Facts the suggested replies may use");
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);

    // As a child of the button it is deleted with it, and as a Qt::Popup window it closes on a
    // click outside.
    popup_ = new QFrame(this, Qt::Popup);
    popup_->setObjectName("contextEditor");
    popup_->setFrameShape(QFrame::StyledPanel);
    popup_->setFixedWidth(380);
    auto* column = new QVBoxLayout(popup_);
    column->setSpacing(8);
    auto* title = new QLabel("Context for suggested replies");
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    column->addWidget(title);
    auto* note =
        new QLabel("Paste the agenda, a client brief, prices, or anything you may be asked about. It's sent with each "
                   "suggested reply and saved with the meeting.");
    note->setWordWrap(true);
    note->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(note);
    editor_ = new QPlainTextEdit;
    editor_->setFixedHeight(180);
    column->addWidget(editor_);

    connect(editor_, &QPlainTextEdit::textChanged, this,
            [this] { recorder_.setBriefing(editor_->toPlainText().toStdString()); });
    connect(this, &QToolButton::clicked, this, &MeetingContextButton::openEditor);

    takeTextFromRecorder();
    briefingSub_ = recorder_.briefing.observe([this](const std::string&) { updateIcon(); });
}

void MeetingContextButton::takeTextFromRecorder() {
    // Without the blocker, setPlainText would emit textChanged and send the text straight back to
    // the recorder. Setting the text also resets the cursor and the undo history, so this is not
    // for use in the middle of typing.
    QSignalBlocker quiet(editor_);
    editor_->setPlainText(QString::fromStdString(recorder_.briefing.get()));
    updateIcon();
}

void MeetingContextButton::updateIcon() {
    setIcon(symbolIcon(recorder_.briefing->empty() ? "doc.text" : "doc.text.fill"));
    setProperty("symbol", recorder_.briefing->empty() ? "doc.text" : "doc.text.fill");
}

bool MeetingContextButton::isEditorOpen() const { return popup_->isVisible(); }

void MeetingContextButton::openEditor() {
    popup_->adjustSize();
    // Centres the popup under the button: at a button width of 100 and a popup width of 380, its
    // left edge lies 50 - 190 = -140, that is 140 pixels left of the button.
    QPoint below = mapToGlobal(QPoint(width() / 2 - popup_->width() / 2, height()));
    popup_->move(below);
    popup_->show();
    editor_->setFocus();
}

}  // namespace quorvel
