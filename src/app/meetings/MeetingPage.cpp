#include "app/meetings/MeetingPage.h"

#include <QLabel>
#include <QVBoxLayout>

#include "meetings/MeetingDateText.h"

namespace quorvel {

MeetingPage::MeetingPage(Meeting meeting, const MeetingsWindowServices& services, QWidget* parent)
    : QWidget(parent), meeting_(std::move(meeting)), services_(services) {
    auto* column = new QVBoxLayout(this);
    column->addWidget(new QLabel(QString::fromStdString("Meeting – " + meetingDateText(meeting_.startedAt))));
    column->addStretch(1);
}

void MeetingPage::setMeeting(const Meeting& meeting) { meeting_ = meeting; }

void MeetingPage::progressChanged() {}

}  // namespace quorvel
