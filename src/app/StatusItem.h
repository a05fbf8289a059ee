#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QWidget>
#include <memory>

namespace quorvel {

// The application's permanent presence: a tray icon with its menu. Where the desktop has no tray,
// a small window offers the same menu entries instead.
class StatusItem final : public QObject {
public:
    explicit StatusItem(QObject* parent = nullptr);
    QMenu* menu() { return &menu_; }
    bool usesTray() const { return tray_ != nullptr; }

private:
    QMenu menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<QWidget> fallbackWindow_;
};

QIcon quorvelIcon();

}  // namespace quorvel
