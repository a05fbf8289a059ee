#pragma once

#include <QAbstractListModel>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/meetings/MeetingRowStatus.h"
#include "meetings/Meeting.h"

namespace quorvel {

// The meetings of the list, one row per meeting, keyed by id. Every update is applied as row
// insertions, removals, moves and changes — never a reset — so the view's selection and scroll
// position survive a new recording at the top or a meeting leaving the list.
class MeetingListModel final : public QAbstractListModel {
public:
    enum Role { IdRole = Qt::UserRole + 1, StatusKindRole, StatusTextRole };

    explicit MeetingListModel(QObject* parent = nullptr);

    void setMeetings(const std::vector<Meeting>& meetings);
    void setLiveMeetingID(const std::optional<std::string>& id);
    void setProgress(const std::map<std::string, std::string>& progress);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // The first row with that id, or -1.
    int rowOf(const std::string& id) const;
    const Meeting& meetingAt(int row) const { return rows_[static_cast<std::size_t>(row)].meeting; }
    MeetingRowStatus statusAt(int row) const;

private:
    struct Row {
        Meeting meeting;
        std::string dateText;
    };
    void changedRows(const std::vector<std::string>& ids);

    std::vector<Row> rows_;
    std::optional<std::string> liveID_;
    std::map<std::string, std::string> progress_;
};

}  // namespace quorvel
