/*
 * Shows the recorder's state as one of two stacked pages, a button or a spinner with a label.
 * Control runs in a circle: a click only asks the recorder to toggle, and the page changes when
 * the recorder publishes a new state and update() runs.
 */
#include "app/meetings/RecordControl.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QStackedLayout>
#include <QToolButton>

#include "app/meetings/SymbolIcon.h"

namespace quorvel {

RecordControl::RecordControl(MeetingRecorderModel& recorder, QWidget* parent) : QWidget(parent), recorder_(recorder) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);

    button_ = new QToolButton;
    button_->setObjectName("recordButton");
    button_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connect(button_, &QToolButton::clicked, this, [this] { recorder_.toggle(); });
    stack_->addWidget(button_);

    busy_ = new QWidget;
    auto* row = new QHBoxLayout(busy_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    spinner_ = new QProgressBar;
    spinner_->setRange(0, 0);  // indeterminate: the busy animation
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(40, 8);
    busyLabel_ = new QLabel;
    busyLabel_->setObjectName("recordBusyLabel");
    busyLabel_->setForegroundRole(QPalette::PlaceholderText);
    row->addWidget(spinner_);
    row->addWidget(busyLabel_);
    stack_->addWidget(busy_);

    // Draws the present state at once; the subscription then brings later changes. It is kept in a
    // member so that it lasts as long as the control.
    update(recorder_.state.get());
    stateSub_ = recorder_.state.observe([this](const RecorderState& state) { update(state); });
}

// Compares the current page rather than asking for visibility, so the answer also holds before the
// window is shown.
bool RecordControl::showsButton() const { return stack_->currentWidget() == button_; }

void RecordControl::update(const RecorderState& state) {
    switch (state.kind) {
    case RecorderState::Kind::idle:
        button_->setText("Record Meeting");
        button_->setIcon(symbolIcon("record.circle"));
        button_->setToolTip("Record your microphone and the call audio");
        // Clears the red left by an earlier recording, as the same button serves both states.
        button_->setStyleSheet({});
        stack_->setCurrentWidget(button_);
        break;
    case RecorderState::Kind::recording:
        button_->setText("Stop Recording");
        button_->setIcon(symbolIcon("stop.circle.fill"));
        button_->setToolTip({});
        button_->setStyleSheet("QToolButton { color: #d0302f; }");
        stack_->setCurrentWidget(button_);
        break;
    case RecorderState::Kind::stopping:
        // The busy states leave the hidden button untouched; idle or recording rewrites its text,
        // icon, tooltip and style before it is shown again.
        busyLabel_->setText("Finishing…");
        stack_->setCurrentWidget(busy_);
        break;
    case RecorderState::Kind::starting:
        busyLabel_->setText(QString::fromStdString(state.step));
        stack_->setCurrentWidget(busy_);
        break;
    }
}

}  // namespace quorvel
