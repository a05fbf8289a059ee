#pragma once

#include <QWidget>
#include <functional>

#include "app/meetings/MeetingRecorderModel.h"

namespace quorvel {

// The detail pane while the selected meeting is the one being recorded.
class LiveTranscriptPane final : public QWidget {
public:
    LiveTranscriptPane(MeetingRecorderModel& recorder, std::function<Date()> now, QWidget* parent = nullptr);

private:
    MeetingRecorderModel& recorder_;
    std::function<Date()> now_;
};

}  // namespace quorvel
