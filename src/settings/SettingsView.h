#pragma once

#include <QTabWidget>
#include <QWidget>
#include <functional>

namespace quorvel {

// The Settings window's content: the tabs General, AI and About, inset 10 points at the top in a fixed
// 580 × 560 frame. A new view starts on its first tab with fresh tab state.
class SettingsView final : public QWidget {
    Q_OBJECT
public:
    // Each maker builds a tab's content; none gives an empty page.
    struct Tabs {
        std::function<QWidget*()> general;
        std::function<QWidget*()> ai;
        std::function<QWidget*()> about;  // built anew each time the tab is shown, so it reads the version then
    };
    explicit SettingsView(Tabs tabs = {}, QWidget* parent = nullptr);

    QTabWidget* tabs() const { return tabs_; }

private:
    void buildAbout();

    Tabs makers_;
    QTabWidget* tabs_;
    QWidget* aboutPage_;
};

}  // namespace quorvel
