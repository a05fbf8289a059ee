#include "app/StatusItem.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvel {

QIcon quorvelIcon() {
    QIcon themed = QIcon::fromTheme("audio-input-microphone");
    if (!themed.isNull()) return themed;
    // A bundled waveform for desktops without an icon theme.
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(40, 40, 40), 3, Qt::SolidLine, Qt::RoundCap));
    const int heights[] = {8, 16, 24, 16, 8};
    for (int i = 0; i < 5; ++i) {
        int x = 6 + i * 5;
        p.drawLine(x, 16 - heights[i] / 2, x, 16 + heights[i] / 2);
    }
    return QIcon(pixmap);
}

StatusItem::StatusItem(QObject* parent) : QObject(parent) {
    QAction* quit = menu_.addAction("Quit Quorvel");
    quit->setShortcut(QKeySequence::Quit);
    connect(quit, &QAction::triggered, qApp, &QApplication::quit);

    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = std::make_unique<QSystemTrayIcon>(quorvelIcon());
        tray_->setToolTip("Quorvel");
        tray_->setContextMenu(&menu_);
        tray_->show();
        return;
    }
    fallbackWindow_ = std::make_unique<QWidget>();
    fallbackWindow_->setWindowTitle("Quorvel");
    fallbackWindow_->setWindowIcon(quorvelIcon());
    auto* layout = new QVBoxLayout(fallbackWindow_.get());
    layout->addWidget(new QLabel("Quorvel is running. This desktop has no system tray."));
    for (QAction* action : menu_.actions()) {
        if (action->isSeparator()) continue;
        auto* button = new QPushButton(action->text());
        connect(button, &QPushButton::clicked, action, &QAction::trigger);
        layout->addWidget(button);
    }
    fallbackWindow_->show();
}

}  // namespace quorvel
