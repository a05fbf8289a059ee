#include "app/meetings/EmptyStateView.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/meetings/SymbolIcon.h"

namespace quorvel {

EmptyStateView::EmptyStateView(const QString& title, std::string_view symbol, const QString& description,
                               QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->addStretch(1);
    auto* icon = new QLabel;
    icon->setPixmap(symbolIcon(symbol).pixmap(40, 40));
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    title_ = new QLabel(title);
    title_->setObjectName("emptyStateTitle");
    QFont font = title_->font();
    font.setPointSizeF(font.pointSizeF() * 1.3);
    font.setBold(true);
    title_->setFont(font);
    title_->setAlignment(Qt::AlignCenter);
    column->addWidget(title_);
    description_ = new QLabel(description);
    description_->setObjectName("emptyStateDescription");
    description_->setAlignment(Qt::AlignCenter);
    description_->setWordWrap(true);
    description_->setForegroundRole(QPalette::PlaceholderText);
    description_->setVisible(!description.isEmpty());
    column->addWidget(description_);
    column->addStretch(1);
}

QString EmptyStateView::title() const { return title_->text(); }
QString EmptyStateView::description() const { return description_->text(); }

void EmptyStateView::setDescription(const QString& description) {
    description_->setText(description);
    description_->setVisible(!description.isEmpty());
}

}  // namespace quorvel
