#pragma once

#include <QString>

class QLabel;
class QVBoxLayout;
class QWidget;

namespace quorvel::SettingsForm {

// The scrolling page of a settings tab; sections are added to the returned column.
QVBoxLayout* makePage(QWidget* tab);
// A titled section: its header above a grouped panel whose rows go into the returned column.
QVBoxLayout* addSection(QVBoxLayout* page, const QString& title, const QString& symbol);
// An untitled section.
QVBoxLayout* addSection(QVBoxLayout* page);
// An explanatory text: smaller, in the secondary colour, wrapping onto as many lines as it needs.
QLabel* explanation(const QString& text, QWidget* parent = nullptr);
// A row of a label on the leading edge and a control on the trailing edge.
QWidget* labelledRow(const QString& label, QWidget* control);

}  // namespace quorvel::SettingsForm
