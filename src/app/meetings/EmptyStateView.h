#pragma once

#include <QWidget>
#include <string_view>

class QLabel;

namespace quorvel {

// A centred placeholder: an icon, a title and an optional description.
class EmptyStateView final : public QWidget {
public:
    EmptyStateView(const QString& title, std::string_view symbol, const QString& description = {},
                   QWidget* parent = nullptr);

    QString title() const;
    QString description() const;
    void setDescription(const QString& description);

private:
    QLabel* title_;
    QLabel* description_;
};

}  // namespace quorvel
