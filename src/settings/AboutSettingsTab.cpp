#include "settings/AboutSettingsTab.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>

#include "settings/SettingsForm.h"

namespace quorvel {

namespace {

// The maker's web site; empty until one is supplied, and then the footer shows the name without a link.
constexpr const char* kMakerWebsite = "";

QLabel* secondary(const QString& text, double scale) {
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
    return label;
}

QLabel* link(const QString& text, const QString& url) {
    auto* label = new QLabel(QString("<a href=\"%1\">%2</a>").arg(url.toHtmlEscaped(), text.toHtmlEscaped()));
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // Opened with the desktop's default handler (the web browser).
    label->setOpenExternalLinks(true);
    return label;
}

}  // namespace

QString AboutSettingsTab::currentVersion() { return QCoreApplication::applicationVersion(); }

const std::vector<AboutSettingsTab::AppRow>& AboutSettingsTab::makerApps() {
    static const std::vector<AppRow> apps;
    return apps;
}

AboutSettingsTab::AboutSettingsTab(QString version, QWidget* parent) : QWidget(parent), version_(std::move(version)) {
    QVBoxLayout* page = SettingsForm::makePage(this);

    QVBoxLayout* product = SettingsForm::addSection(page);
    product->setContentsMargins(10, 16, 10, 16);
    product->setSpacing(8);
    auto* icon = new QLabel;
    icon->setObjectName("icon");
    icon->setPixmap(QApplication::windowIcon().pixmap(72, 72));
    icon->setAlignment(Qt::AlignCenter);
    icon->setAccessibleName(QString());
    product->addWidget(icon);
    auto* name = new QLabel("Quorvel");
    QFont title = name->font();
    title.setPointSizeF(title.pointSizeF() * 1.5);
    title.setBold(true);
    name->setFont(title);
    name->setAlignment(Qt::AlignCenter);
    product->addWidget(name);
    auto* versionLabel = secondary(versionLine(), 0.85);
    versionLabel->setObjectName("version");
    versionLabel->setAlignment(Qt::AlignCenter);
    versionLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    product->addWidget(versionLabel);
    auto* tagline = secondary("Meeting transcripts and dictation, on your computer.", 0.95);
    tagline->setObjectName("tagline");
    tagline->setAlignment(Qt::AlignCenter);
    product->addWidget(tagline);

    if (!makerApps().empty()) {
        QVBoxLayout* apps = SettingsForm::addSection(page, "Also by Ostrapane", "view-grid");
        for (const AppRow& app : makerApps()) {
            auto* row = new QWidget;
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            auto* column = new QVBoxLayout;
            column->setSpacing(2);
            auto* appName = new QLabel(app.name);
            QFont medium = appName->font();
            medium.setWeight(QFont::Medium);
            appName->setFont(medium);
            column->addWidget(appName);
            column->addWidget(secondary(app.summary, 0.85));
            line->addLayout(column, 1);
            line->addWidget(link("Website", app.url));
            apps->addWidget(row);
        }
    }
    page->addStretch(1);

    // Below the scrolling content, so it stays in view.
    auto* footer = new QWidget(this);
    footer->setObjectName("footer");
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(0, 4, 0, 12);
    row->setSpacing(4);
    row->addStretch(1);
    row->addWidget(secondary("Made by", 0.85));
    QLabel* maker = *kMakerWebsite ? link("Ostrapane", kMakerWebsite) : new QLabel("Ostrapane");
    QFont caption = maker->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    maker->setFont(caption);
    row->addWidget(maker);
    row->addStretch(1);
    layout()->addWidget(footer);
}

QString AboutSettingsTab::versionLine() const { return "Version " + version_; }

}  // namespace quorvel
