#pragma once

#include <QLabel>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <memory>

#include "meetings/AnswerPanelDesktop.h"

namespace quorvel {

class Spinner;

// The answer panel's window: the card on a rounded translucent background with a transparent margin.
class AnswerCardWindow final : public QWidget {
public:
    static constexpr int cardWidth = 460;
    static constexpr int margin = 8;
    static constexpr int inset = 14;

    AnswerCardWindow();
    void setContent(const AnswerPanelContent& content, std::function<void()> answerLast);
    QSize fittingSize();

    // The text the labels show, cut to their line limits (tests read it).
    QString questionText() const;
    QString bodyText() const;
    QString statusText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* symbol_;
    Spinner* spinner_;
    QLabel* status_;
    QToolButton* answerLast_;
    QLabel* question_;
    QLabel* body_;
    std::function<void()> action_;
};

// At most `maxLines` lines of `text` wrapped at `width`, the last one cut with an ellipsis.
QString limitLines(const QString& text, const QFont& font, int width, int maxLines);

// The answer panel's desktop on Qt.
class QtAnswerPanelDesktop final : public AnswerPanelDesktop {
public:
    Point mouseLocation() override;
    std::vector<Screen> screens() override;
    std::unique_ptr<AnswerPanelWindow> makePanel() override;
};

}  // namespace quorvel
