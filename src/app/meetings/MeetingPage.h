#pragma once

#include <QWidget>
#include <optional>
#include <string>

#include "app/meetings/MeetingFiles.h"
#include "app/meetings/MeetingsWindowServices.h"
#include "meetings/Meeting.h"

class QAction;
class QButtonGroup;
class QLabel;
class QMessageBox;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace quorvel {

class EmptyStateView;
class MarkdownNotesView;
class TranscriptView;

// The page of one stored meeting: title, summary line, processing state, the problems noted while
// processing and the actions, over the notes or the transcript. It reads the meeting's files when shown
// and again whenever the meeting's status or its processing progress changes, so a page left open while
// the meeting is processed fills in by itself.
class MeetingPage final : public QWidget {
public:
    enum class Page { notes, transcript };
    enum class NotesShown { notes, writing, none };
    enum class TranscriptShown { turns, segments, none };

    MeetingPage(Meeting meeting, const MeetingsWindowServices& services, QWidget* parent = nullptr);

    const std::string& meetingID() const { return meeting_.id; }
    const Meeting& meeting() const { return meeting_; }
    // The store's current value of the same meeting.
    void setMeeting(const Meeting& meeting);
    // The processor's progress changed.
    void progressChanged();

    void showPage(Page page);
    Page page() const { return page_; }
    NotesShown notesShown() const;
    TranscriptShown transcriptShown() const;
    const MeetingFiles& files() const { return files_; }
    int loads() const { return loads_; }

    QString title() const;
    QString subtitle() const;
    QString statusText() const;  // the progress text, or the interrupted banner's text, or empty
    std::vector<QString> noteTexts() const;
    QString deleteErrorText() const;  // empty when none is shown
    QString noNotesDescription() const;

    QAction* copyNotesAction() const { return copyNotes_; }
    QAction* copyTranscriptAction() const { return copyTranscript_; }
    QAction* revealAction() const { return reveal_; }
    QAction* processAgainAction() const { return processAgain_; }
    QAction* moveToTrashAction() const { return moveToTrash_; }
    QPushButton* processNowButton() const { return processNow_; }
    // The open delete confirmation, if any.
    QMessageBox* confirmation() const { return confirmation_; }
    MarkdownNotesView* notesView() const { return notesView_; }
    TranscriptView* transcriptView() const { return transcriptView_; }

private:
    std::optional<std::string> progressText() const;
    std::string loadKey() const;
    void load();
    void updateHeader();
    void updatePages();
    void copyNotes();
    void copyTranscript();
    void confirmMoveToTrash();
    void moveToTrashConfirmed();

    Meeting meeting_;
    const MeetingsWindowServices& services_;
    Page page_ = Page::notes;
    MeetingFiles files_;
    std::optional<std::string> deleteError_;
    std::string loadedKey_;
    int loads_ = 0;

    QLabel* title_;
    QLabel* subtitle_;
    QButtonGroup* pageSwitch_;
    QToolButton* actions_;
    QAction* copyNotes_;
    QAction* copyTranscript_;
    QAction* reveal_;
    QAction* processAgain_;
    QAction* moveToTrash_;
    QWidget* progressRow_;
    QLabel* progressLabel_;
    QWidget* interruptedRow_;
    QLabel* interruptedLabel_;
    QPushButton* processNow_;
    QVBoxLayout* notesRows_;
    std::vector<QWidget*> noteRowWidgets_;
    QLabel* deleteErrorLabel_;
    QStackedWidget* pages_;
    QStackedWidget* notesStack_;
    MarkdownNotesView* notesView_;
    EmptyStateView* writingNotes_;
    EmptyStateView* noNotes_;
    QStackedWidget* transcriptStack_;
    TranscriptView* transcriptView_;
    EmptyStateView* noSpeech_;
    QMessageBox* confirmation_ = nullptr;
};

}  // namespace quorvel
