/*
 * Shows one stored meeting: a header with title, actions and status, above a switch between notes
 * and transcript. The constructor builds the widgets once, and later updates just fill, show or
 * hide them, apart from the processing notes, which are rebuilt. setMeeting and progressChanged
 * compare loadKey with the key of the last load, and load reads the files again only when it
 * differs. Both paths end in updateHeader and updatePages, which derive what is visible from
 * meeting_, files_, the processor's progress and page_.
 */
#include "app/meetings/MeetingPage.h"

#include <QAction>
#include <QButtonGroup>
#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/meetings/EmptyStateView.h"
#include "app/meetings/MarkdownNotes.h"
#include "app/meetings/SymbolIcon.h"
#include "app/meetings/TranscriptView.h"
#include "core/SettingsStore.h"
#include "meetings/MeetingDateText.h"
#include "meetings/MeetingStore.h"

namespace quorvel {

namespace {

const QColor kOrange(230, 126, 0);
const QColor kRed(208, 48, 47);

// Sets both text roles, as labels draw with WindowText and buttons with ButtonText. The palette is
// a copy, so it has to be set again on the widget.
void colour(QWidget* widget, const QColor& color) {
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::ButtonText, color);
    widget->setPalette(p);
}

QLabel* iconLabel(std::string_view symbol, int side) {
    auto* icon = new QLabel;
    icon->setPixmap(symbolIcon(symbol).pixmap(side, side));
    return icon;
}

QWidget* noteRow(const QString& text) {
    auto* row = new QWidget;
    row->setObjectName("processingNote");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The icon is added before the text and must stay so: noteTexts takes the last label of the
    // row as its text.
    layout->addWidget(iconLabel("exclamationmark.circle", label->fontMetrics().height()), 0, Qt::AlignTop);
    layout->addWidget(label, 1);
    return row;
}

}  // namespace

MeetingPage::MeetingPage(Meeting meeting, const MeetingsWindowServices& services, QWidget* parent)
    : QWidget(parent), meeting_(std::move(meeting)), services_(services) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget;
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setSpacing(8);

    // Title row: title and subtitle, then the page switch and the actions.
    auto* titleRow = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    title_ = new QLabel;
    title_->setObjectName("meetingTitle");
    QFont titleFont = title_->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.5);
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    subtitle_ = new QLabel;
    subtitle_->setObjectName("meetingSubtitle");
    subtitle_->setForegroundRole(QPalette::PlaceholderText);
    titles->addWidget(title_);
    titles->addWidget(subtitle_);
    titleRow->addLayout(titles);
    titleRow->addStretch(1);

    pageSwitch_ = new QButtonGroup(this);
    pageSwitch_->setExclusive(true);
    auto* switchRow = new QHBoxLayout;
    switchRow->setSpacing(0);
    // Notes gets id 0 and Transcript id 1. The click handler and showPage rely on these numbers,
    // so a new segment has to go after them or change both.
    int id = 0;
    for (const char* name : {"Notes", "Transcript"}) {
        auto* segment = new QToolButton;
        segment->setText(name);
        segment->setCheckable(true);
        segment->setAutoRaise(false);
        pageSwitch_->addButton(segment, id++);
        switchRow->addWidget(segment);
    }
    pageSwitch_->button(0)->setChecked(true);
    pageSwitch_->button(0)->setAccessibleDescription("Page");
    // idClicked comes from user clicks and not from setChecked, so showPage can check a button
    // without being called again.
    connect(pageSwitch_, &QButtonGroup::idClicked, this,
            [this](int which) { showPage(which == 0 ? Page::notes : Page::transcript); });
    titleRow->addLayout(switchRow);

    actions_ = new QToolButton;
    actions_->setObjectName("meetingActions");
    actions_->setAccessibleName("Meeting actions");
    actions_->setIcon(symbolIcon("ellipsis.circle"));
    actions_->setAutoRaise(true);
    actions_->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(actions_);
    copyNotes_ = menu->addAction(symbolIcon("doc.on.doc"), "Copy Notes", this, &MeetingPage::copyNotes);
    copyTranscript_ = menu->addAction(symbolIcon("doc.on.doc"), "Copy Transcript", this, &MeetingPage::copyTranscript);
    menu->addSeparator();
    // The id is read when the action is triggered, so the action follows what setMeeting last
    // stored.
    reveal_ = menu->addAction(symbolIcon("folder"), "Show in File Manager", this,
                              [this] { services_.revealer->reveal(services_.store->root() / meeting_.id); });
    processAgain_ = menu->addAction(symbolIcon("arrow.clockwise"), "Process Again", this,
                                    [this] { services_.processor->enqueue(meeting_.id); });
    menu->addSeparator();
    moveToTrash_ = menu->addAction(symbolIcon("trash"), "Move to Trash…", this, &MeetingPage::confirmMoveToTrash);
    actions_->setMenu(menu);
    titleRow->addWidget(actions_, 0, Qt::AlignTop);
    headerColumn->addLayout(titleRow);

    // Status row: the processing progress, or the banner of a meeting cut off before processing.
    progressRow_ = new QWidget;
    auto* progressLayout = new QHBoxLayout(progressRow_);
    progressLayout->setContentsMargins(0, 0, 0, 0);
    progressLayout->setSpacing(6);
    auto* spinner = new QProgressBar;
    // A range of 0 to 0 makes the bar a busy indicator, as the processor's progress is a text and
    // not a number.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(40, 8);
    progressLabel_ = new QLabel;
    progressLabel_->setObjectName("progressText");
    progressLabel_->setForegroundRole(QPalette::PlaceholderText);
    progressLayout->addWidget(spinner);
    progressLayout->addWidget(progressLabel_, 1);
    headerColumn->addWidget(progressRow_);

    interruptedRow_ = new QWidget;
    auto* interruptedLayout = new QHBoxLayout(interruptedRow_);
    interruptedLayout->setContentsMargins(0, 0, 0, 0);
    interruptedLayout->setSpacing(6);
    interruptedLabel_ =
        new QLabel("This meeting was cut off before it was processed. The transcript up to that point is saved.");
    interruptedLabel_->setWordWrap(true);
    colour(interruptedLabel_, kOrange);
    interruptedLayout->addWidget(iconLabel("exclamationmark.triangle", interruptedLabel_->fontMetrics().height()));
    interruptedLayout->addWidget(interruptedLabel_, 1);
    processNow_ = new QPushButton("Process Now");
    connect(processNow_, &QPushButton::clicked, this, [this] { services_.processor->enqueue(meeting_.id); });
    interruptedLayout->addWidget(processNow_);
    headerColumn->addWidget(interruptedRow_);

    // Left empty here; updateHeader fills it with one row for each processing note.
    notesRows_ = new QVBoxLayout;
    notesRows_->setSpacing(8);
    headerColumn->addLayout(notesRows_);

    deleteErrorLabel_ = new QLabel;
    deleteErrorLabel_->setObjectName("deleteError");
    deleteErrorLabel_->setWordWrap(true);
    colour(deleteErrorLabel_, kRed);
    deleteErrorLabel_->hide();
    headerColumn->addWidget(deleteErrorLabel_);
    column->addWidget(header);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    // Stacks within a stack: the outer one follows the page switch, and each inner one picks
    // between the content and its empty states. Changing the page therefore does not disturb what
    // the other page shows.
    pages_ = new QStackedWidget;
    notesStack_ = new QStackedWidget;
    notesView_ = new MarkdownNotesView;
    writingNotes_ = new EmptyStateView("Writing Notes…", "sparkles");
    noNotes_ = new EmptyStateView("No Notes", "sparkles");
    notesStack_->addWidget(notesView_);
    notesStack_->addWidget(writingNotes_);
    notesStack_->addWidget(noNotes_);
    transcriptStack_ = new QStackedWidget;
    transcriptView_ = new TranscriptView;
    transcriptView_->setObjectName("meetingTranscript");
    transcriptView_->setFrameShape(QFrame::NoFrame);
    noSpeech_ = new EmptyStateView("No Speech Recorded", "waveform.slash");
    transcriptStack_->addWidget(transcriptView_);
    transcriptStack_->addWidget(noSpeech_);
    pages_->addWidget(notesStack_);
    pages_->addWidget(transcriptStack_);
    column->addWidget(pages_, 1);

    // Comes last because it fills nearly all the widgets created above.
    load();
}

// None means the processor lists no progress for this meeting. An entry with an empty text still
// counts as being processed.
std::optional<std::string> MeetingPage::progressText() const {
    const auto& progress = services_.processor->progress.get();
    auto it = progress.find(meeting_.id);
    if (it == progress.end()) return std::nullopt;
    return it->second;
}

// Stands for the state the files were read in: a change of status or of progress text makes a new
// key, and so a new read. Missing and empty progress give the same key.
std::string MeetingPage::loadKey() const {
    return std::string(rawValue(meeting_.status)) + "|" + progressText().value_or("");
}

// For a newer state of the same meeting: the id is not part of the key, so another id alone would
// not cause a read. meeting_ is replaced first because loadKey reads the status from it.
void MeetingPage::setMeeting(const Meeting& meeting) {
    meeting_ = meeting;
    if (loadKey() != loadedKey_) {
        load();
    } else {
        // Notes or the start time may have changed even when the files need no new read.
        updateHeader();
        updatePages();
    }
}

void MeetingPage::progressChanged() {
    if (loadKey() != loadedKey_) {
        load();
    } else {
        updateHeader();
        updatePages();
    }
}

void MeetingPage::load() {
    loadedKey_ = loadKey();
    ++loads_;
    files_ = loadMeetingFiles(*services_.store, meeting_.id);
    // Without a summary the view keeps its earlier text, which stays hidden because notesShown
    // then picks another page of the stack.
    if (files_.summary) notesView_->setMarkdown(QString::fromStdString(*files_.summary));
    // This condition matches the one in transcriptShown, and the two must stay in step. An empty
    // list of turns takes the other branch, where the raw segments are empty too, since
    // loadMeetingFiles skips them when turns are set.
    if (files_.turns && !files_.turns->empty()) {
        transcriptView_->setTurns(*files_.turns);
    } else {
        std::vector<SegmentRowData> rows;
        rows.reserve(files_.rawSegments.size());
        for (const auto& segment : files_.rawSegments) rows.push_back(segmentRow(segment));
        // An earlier load may have put turns into the view, for instance before the file became
        // unreadable, so they are emptied before the segment rows go in.
        transcriptView_->setTurns({});
        transcriptView_->setFinalRows(rows);
    }
    updateHeader();
    updatePages();
}

void MeetingPage::updateHeader() {
    title_->setText(QString::fromStdString("Meeting – " + meetingDateText(meeting_.startedAt)));
    subtitle_->setText(QString::fromStdString(meetingSubtitle(meeting_, files_.turns)));

    auto progress = progressText();
    progressRow_->setVisible(progress.has_value());
    progressLabel_->setText(QString::fromStdString(progress.value_or("")));
    // Progress takes precedence: a meeting still marked interrupted shows the progress row while
    // it is processed, and the banner with its button is hidden.
    interruptedRow_->setVisible(!progress && meeting_.status == Meeting::Status::interrupted);

    // Deleting a widget also takes it out of its layout. The list is cleared right after, so
    // noteTexts cannot reach a deleted row.
    for (QWidget* row : noteRowWidgets_) delete row;
    noteRowWidgets_.clear();
    for (const auto& note : meeting_.processingNotes) {
        QWidget* row = noteRow(QString::fromStdString(note));
        notesRows_->addWidget(row);
        noteRowWidgets_.push_back(row);
    }
    deleteErrorLabel_->setVisible(deleteError_.has_value());
    if (deleteError_)
        deleteErrorLabel_->setText(QString::fromStdString("Couldn't move to the Trash: " + *deleteError_));

    copyNotes_->setEnabled(files_.summary.has_value());
    // While the meeting is being processed, the menu offers neither a second run nor the removal
    // of the files in use.
    processAgain_->setEnabled(!progress);
    moveToTrash_->setEnabled(!progress);
}

void MeetingPage::updatePages() {
    pages_->setCurrentWidget(page_ == Page::notes ? static_cast<QWidget*>(notesStack_) : transcriptStack_);
    // Summaries count as on when there is no settings store or the key has no value, so the
    // "turned off" text needs an explicit false.
    bool summaryOn = !services_.settings || services_.settings->boolValue("meetingSummaryEnabled").value_or(true);
    noNotes_->setDescription(summaryOn ? "Notes weren't written for this meeting. Check the AI provider in Settings, "
                                         "then choose Process Again."
                                       : "Meeting notes are turned off in Settings.");
    switch (notesShown()) {
    case NotesShown::notes: notesStack_->setCurrentWidget(notesView_); break;
    case NotesShown::writing: notesStack_->setCurrentWidget(writingNotes_); break;
    case NotesShown::none: notesStack_->setCurrentWidget(noNotes_); break;
    }
    transcriptStack_->setCurrentWidget(transcriptShown() == TranscriptShown::none ? static_cast<QWidget*>(noSpeech_)
                                                                                  : transcriptView_);
}

// Also used from code, so the button is checked here as well; the exclusive group unchecks the
// other one.
void MeetingPage::showPage(Page page) {
    page_ = page;
    pageSwitch_->button(page == Page::notes ? 0 : 1)->setChecked(true);
    updatePages();
}

// An existing summary wins over progress, so the old notes stay readable while a meeting is
// processed again.
MeetingPage::NotesShown MeetingPage::notesShown() const {
    if (files_.summary) return NotesShown::notes;
    if (progressText()) return NotesShown::writing;
    return NotesShown::none;
}

MeetingPage::TranscriptShown MeetingPage::transcriptShown() const {
    // Turns that are present but empty lead to none, while missing turns fall back to the segments
    // if there are some.
    if (files_.turns && !files_.turns->empty()) return TranscriptShown::turns;
    if (!files_.turns && !files_.rawSegments.empty()) return TranscriptShown::segments;
    return TranscriptShown::none;
}

QString MeetingPage::title() const { return title_->text(); }
QString MeetingPage::subtitle() const { return subtitle_->text(); }

QString MeetingPage::statusText() const {
    // isVisibleTo asks whether the row would show if the page did, so the answer holds even while
    // the page itself is not on screen. Progress is asked first, in line with updateHeader.
    if (progressRow_->isVisibleTo(this)) return progressLabel_->text();
    if (interruptedRow_->isVisibleTo(this)) return interruptedLabel_->text();
    return {};
}

std::vector<QString> MeetingPage::noteTexts() const {
    std::vector<QString> texts;
    for (QWidget* row : noteRowWidgets_) texts.push_back(row->findChildren<QLabel*>().back()->text());
    return texts;
}

QString MeetingPage::deleteErrorText() const {
    return deleteErrorLabel_->isVisibleTo(this) ? deleteErrorLabel_->text() : QString();
}

QString MeetingPage::noNotesDescription() const { return noNotes_->description(); }

void MeetingPage::copyNotes() {
    // Puts the Markdown source on the clipboard and not the styled text. Without a summary the
    // menu action is disabled.
    QGuiApplication::clipboard()->setText(QString::fromStdString(files_.summary.value_or("")));
}

void MeetingPage::copyTranscript() {
    // Works from the files of the last load, so the copied text matches what the page shows.
    QGuiApplication::clipboard()->setText(QString::fromStdString(meetingTranscriptText(meeting_, files_)));
}

void MeetingPage::confirmMoveToTrash() {
    // confirmation_ is set as long as a dialog is open, so a second request does not stack another
    // one.
    if (confirmation_) return;
    confirmation_ = new QMessageBox(this);
    confirmation_->setIcon(QMessageBox::Warning);
    confirmation_->setWindowTitle("Move to Trash");
    confirmation_->setText("Move this meeting to the Trash?");
    confirmation_->setInformativeText("The recording, transcript, and notes are moved to the Trash.");
    QPushButton* move = confirmation_->addButton("Move to Trash", QMessageBox::DestructiveRole);
    // Linux dialogs close with Escape; that and Cancel do nothing.
    confirmation_->addButton(QMessageBox::Cancel);
    // Pressing Enter right away picks Cancel, so moving the meeting takes a deliberate choice.
    confirmation_->setDefaultButton(QMessageBox::Cancel);
    connect(confirmation_, &QMessageBox::finished, this, [this, move] {
        // Only the move button counts; closing the dialog any other way compares unequal to it.
        bool chosen = confirmation_->clickedButton() == move;
        // The dialog is still emitting its signal here, so it is deleted later and not at once.
        // The pointer is reset so that the question can be asked again after a failure.
        confirmation_->deleteLater();
        confirmation_ = nullptr;
        // Stays the last step: a successful move can lead to this page being dropped, so no member
        // should be used after it.
        if (chosen) moveToTrashConfirmed();
    });
    // Returns at once and does not wait for an answer as exec would, which is why the result is
    // taken from finished.
    confirmation_->open();
}

void MeetingPage::moveToTrashConfirmed() {
    try {
        // On success the meeting leaves the store, and the window drops this page.
        services_.store->trash(meeting_.id);
    } catch (const std::exception& error) {
        // The meeting stays where it was and the page remains; the stored message makes
        // updateHeader show the red error line.
        deleteError_ = error.what();
        updateHeader();
    }
}

}  // namespace quorvel
