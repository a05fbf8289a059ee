/*
 * Keeps the meeting rows and turns each new list into the smallest row signals it can find by
 * matching ids. setMeetings replaces the meetings, while setLiveMeetingID and setProgress change
 * just what the status is computed from. Status is not stored: statusAt derives it on each request
 * from the meeting, the live id and the progress map. The setters therefore store their new state
 * before they signal, as a view reads the data back in answer to the signal.
 */
#include "app/meetings/MeetingListModel.h"

#include <algorithm>
#include <set>

#include "meetings/MeetingDateText.h"

namespace quorvel {

MeetingListModel::MeetingListModel(QObject* parent) : QAbstractListModel(parent) {}

int MeetingListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: rows have no children, so a valid parent gives zero.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int MeetingListModel::rowOf(const std::string& id) const {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].meeting.id == id) return static_cast<int>(i);
    }
    return -1;
}

// The row must exist, as meetingAt does not check the range; data() tests the index before it
// calls this.
MeetingRowStatus MeetingListModel::statusAt(int row) const {
    const Meeting& meeting = meetingAt(row);
    std::optional<std::string> progress;
    if (auto it = progress_.find(meeting.id); it != progress_.end()) progress = it->second;
    return meetingRowStatus(meeting, liveID_ && *liveID_ == meeting.id, progress);
}

QVariant MeetingListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole: return QString::fromStdString(row.dateText);
    case Qt::AccessibleTextRole: {
        auto status = statusAt(index.row());
        QString text = QString::fromStdString(row.dateText);
        if (!status.text.empty()) text += ", " + QString::fromStdString(status.text);
        return text;
    }
    case IdRole: return QString::fromStdString(row.meeting.id);
    case StatusKindRole: return static_cast<int>(statusAt(index.row()).kind);
    case StatusTextRole: return QString::fromStdString(statusAt(index.row()).text);
    default: return {};
    }
}

namespace {
using Key = std::pair<std::string, std::size_t>;

// Rows are matched by id; a repeated id (two folders claiming one id) matches by occurrence.
template <class Range, class IdOf>
std::vector<Key> keysOf(const Range& range, IdOf idOf) {
    std::map<std::string, std::size_t> seen;
    std::vector<Key> keys;
    for (const auto& item : range) {
        const std::string& id = idOf(item);
        // Pairs the id with the number of times it came before: a, b, a gives (a,0), (b,0), (a,1).
        // Keys are therefore unique within one list, which the set and the search in setMeetings
        // rely on.
        keys.emplace_back(id, seen[id]++);
    }
    return keys;
}
}  // namespace

// cur holds the keys of rows_ in the same order, and each removal, move and insertion is made to
// both; if they drift apart, wrong rows are signalled. Once step 1 is done, only wanted keys
// remain. After pass i of step 2, rows 0 to i match the new list, so no removal is needed at the
// end.
void MeetingListModel::setMeetings(const std::vector<Meeting>& meetings) {
    auto newKeys = keysOf(meetings, [](const Meeting& m) -> const std::string& { return m.id; });
    std::set<Key> wanted(newKeys.begin(), newKeys.end());
    auto cur = keysOf(rows_, [](const Row& r) -> const std::string& { return r.meeting.id; });

    // 1. Rows that are gone, in runs from the back so earlier positions stay valid.
    for (std::size_t i = cur.size(); i-- > 0;) {
        if (wanted.count(cur[i])) continue;
        // last marks the end of the run while i walks down to its start. With rows A B C D and
        // only A and D wanted, C sets last to 2, i drops to 1, and rows 1 to 2 go in one signal.
        std::size_t last = i;
        while (i > 0 && !wanted.count(cur[i - 1])) --i;
        beginRemoveRows({}, static_cast<int>(i), static_cast<int>(last));
        rows_.erase(rows_.begin() + static_cast<long>(i), rows_.begin() + static_cast<long>(last) + 1);
        cur.erase(cur.begin() + static_cast<long>(i), cur.begin() + static_cast<long>(last) + 1);
        endRemoveRows();
    }

    // 2. Walk the new order: keep, move into place or insert; report changed values.
    for (std::size_t i = 0; i < meetings.size(); ++i) {
        const Key& key = newKeys[i];
        if (i >= cur.size() || cur[i] != key) {
            // Rows before i are settled, so the search starts at i. A hit lies behind i, as cur[i]
            // itself did not match.
            auto found = std::find(cur.begin() + static_cast<long>(std::min(i, cur.size())), cur.end(), key);
            if (found != cur.end()) {
                auto from = static_cast<std::size_t>(found - cur.begin());
                // Moves go upwards only, from a higher row to i, so the destination needs no
                // adjustment and Qt's forbidden move onto itself cannot arise. Going from a, b, c
                // to c, a, b takes one move, from 2 to 0; a and b then match where they stand.
                beginMoveRows({}, static_cast<int>(from), static_cast<int>(from), {}, static_cast<int>(i));
                Row moved = std::move(rows_[from]);
                rows_.erase(rows_.begin() + static_cast<long>(from));
                rows_.insert(rows_.begin() + static_cast<long>(i), std::move(moved));
                cur.erase(found);
                cur.insert(cur.begin() + static_cast<long>(i), key);
                endMoveRows();
            } else {
                beginInsertRows({}, static_cast<int>(i), static_cast<int>(i));
                rows_.insert(rows_.begin() + static_cast<long>(i),
                             Row{meetings[i], meetingDateText(meetings[i].startedAt)});
                cur.insert(cur.begin() + static_cast<long>(i), key);
                endInsertRows();
                // The new row was built from the current meeting, so there is nothing left to
                // compare or report.
                continue;
            }
        }
        if (rows_[i].meeting == meetings[i]) continue;
        // The date text is cached in the row and made again only when the start differs.
        if (rows_[i].meeting.startedAt != meetings[i].startedAt)
            rows_[i].dateText = meetingDateText(meetings[i].startedAt);
        rows_[i].meeting = meetings[i];
        QModelIndex at = index(static_cast<int>(i));
        emit dataChanged(at, at);
    }
}

void MeetingListModel::changedRows(const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (std::find(ids.begin(), ids.end(), rows_[i].meeting.id) == ids.end()) continue;
        QModelIndex at = index(static_cast<int>(i));
        // Names just the roles that depend on status; the id and the date text stay as they are.
        emit dataChanged(at, at, {StatusKindRole, StatusTextRole, Qt::AccessibleTextRole});
    }
}

void MeetingListModel::setLiveMeetingID(const std::optional<std::string>& id) {
    if (id == liveID_) return;
    std::vector<std::string> touched;
    // Both the row that stops being live and the one that becomes live have to be redrawn.
    if (liveID_) touched.push_back(*liveID_);
    if (id) touched.push_back(*id);
    liveID_ = id;
    changedRows(touched);
}

void MeetingListModel::setProgress(const std::map<std::string, std::string>& progress) {
    std::vector<std::string> touched;
    // Collects new and changed entries here and vanished ones in the next loop. From {a: x, b: y}
    // to {a: z, c: w}, a and c are found first, then b.
    for (const auto& [id, text] : progress) {
        auto it = progress_.find(id);
        if (it == progress_.end() || it->second != text) touched.push_back(id);
    }
    for (const auto& [id, text] : progress_) {
        if (!progress.count(id)) touched.push_back(id);
    }
    progress_ = progress;
    changedRows(touched);
}

}  // namespace quorvel
