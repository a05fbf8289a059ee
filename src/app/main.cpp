#include <QApplication>
#include <memory>

#include "app/QtExecutor.h"
#include "app/StatusItem.h"
#include "core/Logger.h"
#include "core/Notifications.h"
#include "platform/linux/dbus/DBusNotifier.h"
#include "platform/linux/journal/JournalSink.h"

using namespace quorvel;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Quorvel");
    QApplication::setDesktopFileName(QUORVEL_BUNDLE_ID);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(quorvelIcon());

    Logger::addSink(std::make_shared<JournalSink>());
    QtExecutor executor;
    ScopedMainExecutor mainScope(executor);
    setNotifier(std::make_shared<DBusNotifier>());

    spawn([] { return requestNotificationPermission(); });
    StatusItem statusItem;

    int status = app.exec();
    setNotifier(nullptr);
    return status;
}
