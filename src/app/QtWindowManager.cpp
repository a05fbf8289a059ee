#include "app/QtWindowManager.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenuBar>
#include <QScreen>
#include <QShortcut>
#include <QStatusBar>

#include "app/QtStatusItem.h"

namespace quorvel {

namespace {

void centre(QWidget* window) {
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect area = screen->availableGeometry();
    window->move(area.center() - window->rect().center());
}

}  // namespace

QtWindowManager::QtWindowManager(Views views, QtStatusItem* statusItem, std::function<void()> quit, QObject* parent)
    : QObject(parent), views_(std::move(views)), statusItem_(statusItem), quit_(std::move(quit)) {}

QtWindowManager::~QtWindowManager() {
    delete meetings_.data();
    delete settings_.data();
}

void QtWindowManager::bringToFront(QWidget* window) {
    window->show();
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
}

bool QtWindowManager::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && watched == meetings_.data() && windowIsTheApplication_) {
        // Without a tray the window is the application: closing it quits. Quitting may wait for a
        // recording to be saved; the window stays until then.
        event->ignore();
        quit_();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

QMainWindow* QtWindowManager::makeMeetingsWindow() {
    QMainWindow* window = views_.meetings ? views_.meetings() : new QMainWindow;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle("Quorvel");
    window->resize(900, 600);
    window->installEventFilter(this);
    if (statusItem_) {
        // The status menu's entries, for desktops where the tray is missing (and for the keyboard).
        QMenu* menu = window->menuBar()->addMenu("&Quorvel");
        menu->addActions(statusItem_->windowEntries());
        connect(menu, &QMenu::aboutToShow, statusItem_->menu(), &QMenu::aboutToShow);
        connect(menu, &QMenu::aboutToHide, statusItem_->menu(), &QMenu::aboutToHide);
        window->addActions(statusItem_->windowEntries());
        // A label, not a status message: hovering a menu entry replaces the message with the entry's
        // (empty) tip, which would leave the window without the recorder's state.
        auto* line = new QLabel(statusItem_->statusText());
        window->statusBar()->addWidget(line, 1);
        connect(statusItem_, &QtStatusItem::statusTextChanged, line, &QLabel::setText);
    }
    centre(window);
    return window;
}

QWidget* QtWindowManager::makeSettingsWindow() {
    QWidget* content = views_.settings ? views_.settings() : new QWidget;
    auto* window =
        new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle("Quorvel Settings");
    content->setParent(window);
    content->setGeometry(0, 0, 580, 560);
    window->setFixedSize(580, 560);
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), window);
    connect(quit, &QShortcut::activated, this, [this] { quit_(); });
    centre(window);
    return window;
}

void QtWindowManager::showMeetingsWindow() {
    if (!meetings_) meetings_ = makeMeetingsWindow();
    bringToFront(meetings_);
}

void QtWindowManager::showSettingsWindow() {
    if (!settings_) settings_ = makeSettingsWindow();
    bringToFront(settings_);
}

}  // namespace quorvel
