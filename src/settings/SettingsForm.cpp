#include "settings/SettingsForm.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QScrollArea>
#include <QVBoxLayout>

#include "settings/SettingsSectionHeader.h"

namespace quorvel::SettingsForm {

QVBoxLayout* makePage(QWidget* tab) {
    auto* outer = new QVBoxLayout(tab);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(tab);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The grouped panels stand on the window's own background.
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    auto* page = new QVBoxLayout(content);
    page->setContentsMargins(16, 12, 16, 12);
    page->setSpacing(6);
    scroll->setWidget(content);
    outer->addWidget(scroll);
    return page;
}

namespace {

QVBoxLayout* addPanel(QVBoxLayout* page) {
    auto* panel = new QFrame;
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setFrameShadow(QFrame::Plain);
    panel->setBackgroundRole(QPalette::Base);
    panel->setAutoFillBackground(true);
    auto* rows = new QVBoxLayout(panel);
    rows->setContentsMargins(10, 8, 10, 8);
    rows->setSpacing(8);
    page->addWidget(panel);
    page->addSpacing(8);
    return rows;
}

}  // namespace

QVBoxLayout* addSection(QVBoxLayout* page, const QString& title, const QString& symbol) {
    page->addWidget(new SettingsSectionHeader(title, symbol));
    return addPanel(page);
}

QVBoxLayout* addSection(QVBoxLayout* page) { return addPanel(page); }

QLabel* explanation(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.92);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
    return label;
}

QWidget* labelledRow(const QString& label, QWidget* control) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* text = new QLabel(label, row);
    text->setBuddy(control);
    layout->addWidget(text);
    layout->addStretch(1);
    layout->addWidget(control);
    return row;
}

}  // namespace quorvel::SettingsForm
