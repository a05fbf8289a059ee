#include "settings/SettingsSectionHeader.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QPalette>

namespace quorvel {

SettingsSectionHeader::SettingsSectionHeader(const QString& title, const QString& systemImage,
                                             std::optional<QString> badge, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    const QColor accent = palette().color(QPalette::Highlight);
    QFont font = this->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    font.setWeight(QFont::DemiBold);
    const QString ink = QString("color: %1;").arg(accent.name());

    QIcon icon = QIcon::fromTheme(systemImage);
    if (!icon.isNull()) {
        auto* symbol = new QLabel(this);
        symbol->setPixmap(icon.pixmap(14, 14));
        row->addWidget(symbol);
    }
    title_ = new QLabel(QLocale().toUpper(title), this);
    title_->setFont(font);
    title_->setStyleSheet(ink);
    row->addWidget(title_);
    if (badge) {
        badge_ = new QLabel(QLocale().toUpper(*badge), this);
        QFont small = font;
        small.setPointSizeF(font.pointSizeF() * 0.85);
        small.setWeight(QFont::Bold);
        badge_->setFont(small);
        badge_->setStyleSheet(
            ink + QString("border: 1px solid %1; border-radius: 7px; padding: 1px 5px;").arg(accent.name()));
        row->addWidget(badge_);
    }
    row->addStretch(1);
}

QString SettingsSectionHeader::titleText() const { return title_->text(); }

}  // namespace quorvel
