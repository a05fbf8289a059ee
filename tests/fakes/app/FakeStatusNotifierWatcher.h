#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>

namespace quorvel::testing {

// The desktop side of the tray protocol (the watcher that tray icons register with), on the session bus.
class FakeStatusNotifierWatcher final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
public:
    QStringList items() const { return items_; }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    // The bus name of the last registered item's owner and its object path.
    QString lastService, lastPath;
    int registrations = 0;

    bool publish() {
        auto bus = QDBusConnection::sessionBus();
        return bus.registerObject("/StatusNotifierWatcher", this, QDBusConnection::ExportAllContents) &&
               bus.registerService("org.kde.StatusNotifierWatcher");
    }
    void withdraw() {
        auto bus = QDBusConnection::sessionBus();
        bus.unregisterService("org.kde.StatusNotifierWatcher");
        bus.unregisterObject("/StatusNotifierWatcher");
        items_.clear();
    }

public slots:
    void RegisterStatusNotifierItem(const QString& serviceOrPath) {
        lastService = serviceOrPath.startsWith('/') ? message().service() : serviceOrPath;
        lastPath = serviceOrPath.startsWith('/') ? serviceOrPath : QString("/StatusNotifierItem");
        items_ << lastService + lastPath;
        ++registrations;
        emit StatusNotifierItemRegistered(serviceOrPath);
    }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();

private:
    QStringList items_;
};

}  // namespace quorvel::testing
