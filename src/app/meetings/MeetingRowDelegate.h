#pragma once

#include <QStyledItemDelegate>

namespace quorvel {

// Paints a meeting's row: the start time in the headline font over the status line in the caption font.
class MeetingRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace quorvel
