/*
 * Draws one row of the meeting list as two lines of text, a bold headline and a smaller status
 * line that may carry an icon. The view asks sizeHint for the row's height, then has paint draw
 * the row from the model's display, kind and text roles. Both take their fonts from the same two
 * helpers and their gaps from the same constants, so a change of layout has to be made in both
 * methods.
 */
#include "app/meetings/MeetingRowDelegate.h"

#include <QApplication>
#include <QPainter>

#include "app/meetings/MeetingListModel.h"
#include "app/meetings/SymbolIcon.h"

namespace quorvel {

namespace {

constexpr int kMargin = 2;   // above and below
constexpr int kSpacing = 3;  // between the two lines
constexpr int kSide = 8;

QFont headlineFont(const QFont& base) {
    QFont font = base;
    font.setBold(true);
    return font;
}

QFont captionFont(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * 0.85);
    return font;
}

}  // namespace

// The index is ignored, so rows with the same font get the same height even without a status line,
// as the list's uniform item sizes require. With a headline 17 high and a caption 14 high the row
// is 4 + 17 + 3 + 14 + 8 = 46; paint starts the caption 26 below the row's top, so it ends at 40.
QSize MeetingRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    QFontMetrics headline(headlineFont(option.font));
    QFontMetrics caption(captionFont(option.font));
    return {200, 2 * kMargin + headline.height() + kSpacing + caption.height() + 8};
}

void MeetingRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // The style still draws the background and selection, but no text of its own, which would
    // otherwise show under the two lines painted below.
    opt.text.clear();
    QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);

    bool selected = opt.state & QStyle::State_Selected;
    QPalette::ColorRole textRole = selected ? QPalette::HighlightedText : QPalette::Text;
    QRect r = opt.rect.adjusted(kSide, kMargin + 4, -kSide, -kMargin);

    painter->save();
    QFont headline = headlineFont(opt.font);
    painter->setFont(headline);
    painter->setPen(opt.palette.color(textRole));
    QFontMetrics hm(headline);
    painter->drawText(QRect(r.left(), r.top(), r.width(), hm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      hm.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, r.width()));

    auto kind = static_cast<MeetingRowStatus::Kind>(index.data(MeetingListModel::StatusKindRole).toInt());
    QString text = index.data(MeetingListModel::StatusTextRole).toString();
    if (kind != MeetingRowStatus::Kind::none) {
        QFont caption = captionFont(opt.font);
        QFontMetrics cm(caption);
        int y = r.top() + hm.height() + kSpacing;
        int x = r.left();
        QColor color = opt.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText);
        const char* symbol = nullptr;
        switch (kind) {
        case MeetingRowStatus::Kind::recording:
            symbol = "record.circle";
            color = QColor(208, 48, 47);
            break;
        case MeetingRowStatus::Kind::progress: symbol = "gearshape.2"; break;
        case MeetingRowStatus::Kind::interrupted:
            symbol = "exclamationmark.triangle";
            color = QColor(230, 126, 0);
            break;
        case MeetingRowStatus::Kind::duration:
            caption.setStyleHint(QFont::Monospace);
            caption.setFamily("monospace");
            break;
        case MeetingRowStatus::Kind::none: break;
        }
        if (symbol) {
            int side = cm.height();
            symbolIcon(symbol).paint(painter, QRect(x, y, side, side));
            x += side + 4;
        }
        painter->setFont(caption);
        painter->setPen(color);
        // Measured anew because the duration case has changed the font family since cm was taken.
        QFontMetrics fm(caption);
        painter->drawText(QRect(x, y, r.right() - x, fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          fm.elidedText(text, Qt::ElideRight, r.right() - x));
    }
    painter->restore();
}

}  // namespace quorvel
