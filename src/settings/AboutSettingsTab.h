#pragma once

#include <QString>
#include <QWidget>
#include <vector>

namespace quorvel {

// The About tab: the application's icon, name, version and tagline, the maker's other applications and
// a footer naming the maker, which stays below the scrolling content. Keeps no state.
class AboutSettingsTab final : public QWidget {
    Q_OBJECT
public:
    // One of the maker's other applications; `url` is an absolute address.
    struct AppRow {
        QString name;
        QString summary;
        QString url;
    };

    explicit AboutSettingsTab(QString version, QWidget* parent = nullptr);

    // The version the build gave the application; empty when it has none.
    static QString currentVersion();
    // The list shown under "Also by Ostrapane" (its section is left out while the list is empty).
    static const std::vector<AppRow>& makerApps();

    QString versionLine() const;

private:
    QString version_;
};

}  // namespace quorvel
