#pragma once

#include <QWidget>

#include "app/meetings/MeetingRecorderModel.h"
#include "core/Observable.h"

class QLabel;
class QProgressBar;
class QStackedLayout;
class QToolButton;

namespace quorvel {

// The toolbar's record control: "Record Meeting" while idle, "Stop Recording" while recording, and no
// button — a spinner with "Finishing…" or the recorder's starting step — while the recorder is busy.
class RecordControl final : public QWidget {
public:
    explicit RecordControl(MeetingRecorderModel& recorder, QWidget* parent = nullptr);

    QToolButton* button() const { return button_; }
    // The text beside the spinner; shown only while starting or stopping.
    QLabel* busyLabel() const { return busyLabel_; }
    bool showsButton() const;

private:
    void update(const RecorderState& state);

    MeetingRecorderModel& recorder_;
    QStackedLayout* stack_;
    QToolButton* button_;
    QWidget* busy_;
    QProgressBar* spinner_;
    QLabel* busyLabel_;
    Subscription stateSub_;
};

}  // namespace quorvel
