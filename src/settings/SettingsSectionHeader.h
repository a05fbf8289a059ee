#pragma once

#include <QString>
#include <QWidget>
#include <optional>

class QLabel;

namespace quorvel {

// The header of a titled section in a settings tab: a symbol and the title in capitals, with an optional
// badge in a capsule outline, all in the accent colour.
class SettingsSectionHeader final : public QWidget {
    Q_OBJECT
public:
    SettingsSectionHeader(const QString& title, const QString& systemImage, std::optional<QString> badge = std::nullopt,
                          QWidget* parent = nullptr);

    QString titleText() const;
    // Null when there is no badge.
    QLabel* badgeLabel() const { return badge_; }

private:
    QLabel* title_;
    QLabel* badge_ = nullptr;
};

}  // namespace quorvel
