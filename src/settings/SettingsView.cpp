#include "settings/SettingsView.h"

#include <QIcon>
#include <QVBoxLayout>

namespace quorvel {

namespace {

QWidget* pageOf(const std::function<QWidget*()>& make) { return make ? make() : new QWidget; }

}  // namespace

SettingsView::SettingsView(Tabs tabs, QWidget* parent) : QWidget(parent), makers_(std::move(tabs)) {
    setFixedSize(580, 560);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 10, 0, 0);
    tabs_ = new QTabWidget(this);
    tabs_->addTab(pageOf(makers_.general), QIcon::fromTheme("preferences-system"), "General");
    tabs_->addTab(pageOf(makers_.ai), QIcon::fromTheme("tools-check-spelling"), "AI");
    aboutPage_ = new QWidget;
    new QVBoxLayout(aboutPage_);
    tabs_->addTab(aboutPage_, QIcon::fromTheme("help-about"), "About");
    tabs_->setCurrentIndex(0);
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
        if (tabs_->widget(index) == aboutPage_) buildAbout();
    });
    layout->addWidget(tabs_);
}

void SettingsView::buildAbout() {
    if (!makers_.about) return;
    auto* layout = aboutPage_->layout();
    while (auto* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(makers_.about());
}

}  // namespace quorvel
