#pragma once

#include <QWidget>
#include <string>

#include "app/meetings/MeetingsWindowServices.h"
#include "meetings/Meeting.h"

namespace quorvel {

// The page of one stored meeting.
class MeetingPage final : public QWidget {
public:
    MeetingPage(Meeting meeting, const MeetingsWindowServices& services, QWidget* parent = nullptr);

    const std::string& meetingID() const { return meeting_.id; }
    const Meeting& meeting() const { return meeting_; }
    // The store's current value of the same meeting.
    void setMeeting(const Meeting& meeting);
    // The processor's progress changed.
    void progressChanged();

private:
    Meeting meeting_;
    const MeetingsWindowServices& services_;
};

}  // namespace quorvel
