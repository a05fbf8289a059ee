/*
 * Supplies the desktop that AnswerPanel draws on, falling back to a headless one whose window
 * ignores what it is given. The fallback reports default geometry and no screens, so AnswerPanel
 * runs the same steps with or without a display.
 */
#include "meetings/AnswerPanelDesktop.h"

#include "core/Installed.h"

namespace quorvel {

namespace {

class HeadlessWindow final : public AnswerPanelWindow {
public:
    // Drops the answerLast callback, as there is no button to press.
    void setContent(const AnswerPanelContent&, std::function<void()>) override {}
    Size fittingSize() override { return {}; }
    void setFrame(Rect) override {}
    void orderOut() override {}
};

// No display: the panel keeps its states, nothing is drawn.
class HeadlessDesktop final : public AnswerPanelDesktop {
public:
    Point mouseLocation() override { return {}; }
    std::vector<Screen> screens() override { return {}; }
    std::unique_ptr<AnswerPanelWindow> makePanel() override { return std::make_unique<HeadlessWindow>(); }
};

}  // namespace

std::shared_ptr<AnswerPanelDesktop> answerPanelDesktop() {
    return installed<AnswerPanelDesktop>().getOrInstall([] { return std::make_shared<HeadlessDesktop>(); });
}

std::shared_ptr<AnswerPanelDesktop> setAnswerPanelDesktop(std::shared_ptr<AnswerPanelDesktop> desktop) {
    return installed<AnswerPanelDesktop>().set(std::move(desktop));
}

}  // namespace quorvel
