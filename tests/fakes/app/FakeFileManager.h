#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QStringList>
#include <QUrl>

namespace quorvel::testing {

// org.freedesktop.FileManager1 as a file manager offers it, recording each ShowItems call.
class FakeFileManager final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    QList<QPair<QStringList, QString>> calls;

public slots:
    void ShowItems(const QStringList& uris, const QString& startupId) { calls.append({uris, startupId}); }
};

// Stands in for the desktop's handler of file addresses.
class UrlCatcher final : public QObject {
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    void open(const QUrl& url) { urls.append(url); }
};

}  // namespace quorvel::testing
