#pragma once

#include <QToolButton>

#include "app/meetings/MeetingRecorderModel.h"
#include "core/Observable.h"

class QFrame;
class QPlainTextEdit;

namespace quorvel {

// "Context": opens an editor below the button for the facts suggested replies may use. Every edit hands
// the whole text to the recorder at once; opening the editor writes nothing.
class MeetingContextButton final : public QToolButton {
public:
    explicit MeetingContextButton(MeetingRecorderModel& recorder, QWidget* parent = nullptr);

    // Takes the recorder's briefing as the text being edited (done each time the button is shown anew).
    void takeTextFromRecorder();
    bool isEditorOpen() const;
    void openEditor();
    QPlainTextEdit* editor() const { return editor_; }
    QFrame* popup() const { return popup_; }

private:
    void updateIcon();

    MeetingRecorderModel& recorder_;
    QFrame* popup_;
    QPlainTextEdit* editor_;
    Subscription briefingSub_;
};

}  // namespace quorvel
