#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/Geometry.h"
#include "meetings/AnswerPanelContent.h"

namespace quorvel {

// The on-screen window of the answer panel: the card with its "Answer last" button.
class AnswerPanelWindow {
public:
    virtual ~AnswerPanelWindow() = default;
    virtual void setContent(const AnswerPanelContent& content, std::function<void()> answerLast) = 0;
    // The card's natural size for its current content.
    virtual Size fittingSize() = 0;
    virtual void setFrame(Rect frame) = 0;
    // Takes the window off the screen for good.
    virtual void orderOut() = 0;
};

// The desktop the answer panel appears on. Main thread only. The application installs the real one
// at start-up; without one, the panel keeps its states with no window on screen.
class AnswerPanelDesktop {
public:
    virtual ~AnswerPanelDesktop() = default;
    virtual Point mouseLocation() = 0;
    virtual std::vector<Screen> screens() = 0;
    // A floating, borderless panel on every desktop that never takes the focus, showing the listening
    // card, ordered to the front without activating this application.
    virtual std::unique_ptr<AnswerPanelWindow> makePanel() = 0;
};

std::shared_ptr<AnswerPanelDesktop> answerPanelDesktop();
// Returns the one it replaces.
std::shared_ptr<AnswerPanelDesktop> setAnswerPanelDesktop(std::shared_ptr<AnswerPanelDesktop> desktop);

}  // namespace quorvel
