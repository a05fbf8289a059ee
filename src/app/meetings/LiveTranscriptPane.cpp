#include "app/meetings/LiveTranscriptPane.h"

#include <QLabel>
#include <QVBoxLayout>

namespace quorvel {

LiveTranscriptPane::LiveTranscriptPane(MeetingRecorderModel& recorder, std::function<Date()> now, QWidget* parent)
    : QWidget(parent), recorder_(recorder), now_(std::move(now)) {
    auto* column = new QVBoxLayout(this);
    column->addWidget(new QLabel("Recording"));
    column->addStretch(1);
}

}  // namespace quorvel
