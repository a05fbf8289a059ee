#pragma once

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "app/AppPorts.h"

class QLabel;

namespace quorvel {

class QtStatusItem;

// The Meetings and Settings windows: each made on first use with a fresh view, brought to the front on every
// request, and forgotten (deleted with its views) when the user closes it.
class QtWindowManager final : public QObject, public WindowPort {
    Q_OBJECT
public:
    struct Views {
        std::function<QMainWindow*()> meetings;  // a new Meetings window
        std::function<QWidget*()> settings;      // the Settings window's content
    };
    QtWindowManager(Views views, QtStatusItem* statusItem, std::function<void()> quit, QObject* parent = nullptr);
    ~QtWindowManager() override;

    void showMeetingsWindow() override;
    void showSettingsWindow() override;

    QMainWindow* meetingsWindow() const { return meetings_; }
    QWidget* settingsWindow() const { return settings_; }
    // Set while the desktop has no tray: then the Meetings window is the application, and closing it quits.
    void setWindowIsTheApplication(bool value) { windowIsTheApplication_ = value; }
    bool windowIsTheApplication() const { return windowIsTheApplication_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void bringToFront(QWidget* window);
    QMainWindow* makeMeetingsWindow();
    QWidget* makeSettingsWindow();

    Views views_;
    QtStatusItem* statusItem_;
    std::function<void()> quit_;
    QPointer<QMainWindow> meetings_;
    QPointer<QWidget> settings_;
    bool windowIsTheApplication_ = false;
};

}  // namespace quorvel
