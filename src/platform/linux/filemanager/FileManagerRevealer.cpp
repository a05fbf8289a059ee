#include "platform/linux/filemanager/FileManagerRevealer.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

#include "core/Logger.h"

namespace quorvel {

namespace {

const Logger& log() {
    static Logger logger("FileManager");
    return logger;
}

void openParent(const std::filesystem::path& folder) {
    QUrl parent = QUrl::fromLocalFile(QString::fromStdString(folder.parent_path().string()));
    if (!QDesktopServices::openUrl(parent)) log().error("Couldn't open %s", folder.parent_path().string());
}

}  // namespace

FileManagerRevealer::FileManagerRevealer(QObject* parent) : QObject(parent) {}

void FileManagerRevealer::reveal(const std::filesystem::path& folder) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openParent(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    QUrl uri = QUrl::fromLocalFile(QString::fromStdString(folder.string()));
    call << QStringList{uri.toString(QUrl::FullyEncoded)} << QString();
    // Asynchronous: a file manager that is slow to start must not freeze the window.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 10000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [folder](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<> reply = *w;
        if (reply.isError()) {
            log().info("No file manager answered (%s); opening the folder's parent",
                       reply.error().name().toStdString());
            openParent(folder);
        }
        w->deleteLater();
    });
}

}  // namespace quorvel
