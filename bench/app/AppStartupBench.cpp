// Start-up of the real application to a usable tray icon, and its memory at idle.
//   app_startup_bench <path to quorvel> [runs]
// Needs a display and a session bus (run it under tools/test-services). A tray host is played by a
// watcher on the bus; "usable" means the icon has registered and its menu answers over DBusMenu.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "fakes/app/FakeStatusNotifierWatcher.h"

using quorvel::testing::FakeStatusNotifierWatcher;

namespace {

bool spinUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(500);
    }
    return true;
}

long statusField(qint64 pid, const char* file, const QString& field) {
    QFile f(QString("/proc/%1/%2").arg(pid).arg(file));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field.toLatin1() + ":")) return line.mid(field.size() + 1).trimmed().split(' ')[0].toLong();
    return -1;
}

int mappedModelFiles(qint64 pid) {
    QFile f(QString("/proc/%1/maps").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    int n = 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.endsWith(".safetensors") || line.contains("models--")) ++n;
    return n;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: app_startup_bench <quorvel> [runs]\n");
        return 2;
    }
    if (!qEnvironmentVariableIsSet("DISPLAY") || !QDBusConnection::sessionBus().isConnected()) {
        std::fprintf(stderr, "app_startup_bench needs a display and a session bus: run it under tools/test-services\n");
        return 2;
    }
    const QString program = QString::fromLocal8Bit(argv[1]);
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    std::vector<double> toIcon, toMenu, rssKB, pssKB, threads;
    int modelMaps = 0;
    for (int run = 0; run < runs; ++run) {
        FakeStatusNotifierWatcher watcher;
        if (!watcher.publish()) {
            std::fprintf(stderr, "can't publish the tray watcher\n");
            return 1;
        }
        QTemporaryDir home;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        env.insert("XDG_CACHE_HOME", home.filePath("cache"));
        QProcess quorvel;
        quorvel.setProcessEnvironment(env);
        quorvel.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QElapsedTimer clock;
        clock.start();
        quorvel.start(program, {});
        if (!spinUntil([&] { return watcher.registrations > 0; }, 20000)) {
            std::fprintf(stderr, "run %d: the icon never registered\n", run);
            return 1;
        }
        toIcon.push_back(clock.nsecsElapsed() / 1e6);
        // The menu answers: the host can show it.
        QDBusMessage get = QDBusMessage::createMethodCall(watcher.lastService, watcher.lastPath,
                                                          "org.freedesktop.DBus.Properties", "Get");
        get << "org.kde.StatusNotifierItem"
            << "Menu";
        QDBusPendingCall menuPath = QDBusConnection::sessionBus().asyncCall(get);
        spinUntil([&] { return menuPath.isFinished(); }, 10000);
        QString path =
            menuPath.reply().arguments().value(0).value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
        QDBusMessage layout =
            QDBusMessage::createMethodCall(watcher.lastService, path, "com.canonical.dbusmenu", "GetLayout");
        layout << 0 << -1 << QStringList{};
        QDBusPendingCall menu = QDBusConnection::sessionBus().asyncCall(layout);
        spinUntil([&] { return menu.isFinished(); }, 10000);
        toMenu.push_back(clock.nsecsElapsed() / 1e6);

        // Idle: let start-up work (store load, permission request, clean-up) settle.
        spinUntil([] { return false; }, 5000);
        rssKB.push_back(statusField(quorvel.processId(), "status", "VmRSS"));
        pssKB.push_back(statusField(quorvel.processId(), "smaps_rollup", "Pss"));
        threads.push_back(statusField(quorvel.processId(), "status", "Threads"));
        modelMaps = std::max(modelMaps, mappedModelFiles(quorvel.processId()));
        quorvel.terminate();
        quorvel.waitForFinished(10000);
        watcher.withdraw();
    }
    std::printf("app start-up to tray icon registered: median %.0f ms (min %.0f, max %.0f, %d runs)\n", median(toIcon),
                *std::min_element(toIcon.begin(), toIcon.end()), *std::max_element(toIcon.begin(), toIcon.end()), runs);
    std::printf("app start-up to tray menu answering:  median %.0f ms\n", median(toMenu));
    std::printf("app idle resident memory: RSS median %.1f MB, PSS median %.1f MB, %.0f threads\n",
                median(rssKB) / 1024, median(pssKB) / 1024, median(threads));
    std::printf("app on-device model files mapped at idle: %d (must be 0: the model loads on first use)\n", modelMaps);
    return modelMaps == 0 ? 0 : 1;
}
