/*
 * Gives the indicator its one shared desktop from the installed slot, with a headless fallback, so
 * DictationPill can call it without checking for null.
 */
#include "dictation/IndicatorDesktop.h"

#include "core/Installed.h"

namespace quorvel {

namespace {

class HeadlessPanel final : public IndicatorPanel {
public:
    void setIgnoresMouseEvents(bool) override {}
    void orderOut() override {}
};

// No display: the indicator keeps its states, nothing is drawn.
class HeadlessDesktop final : public IndicatorDesktop {
public:
    Point mouseLocation() override { return {}; }
    std::vector<Screen> screens() override { return {}; }
    bool reduceMotion() override { return false; }
    // Returns a real object whose calls do nothing, so DictationPill::panel() is present and the
    // show and hide steps run as they would on a screen.
    std::unique_ptr<IndicatorPanel> makePanel(Rect) override { return std::make_unique<HeadlessPanel>(); }
};

}  // namespace

std::shared_ptr<IndicatorDesktop> indicatorDesktop() {
    return installed<IndicatorDesktop>().getOrInstall([] { return std::make_shared<HeadlessDesktop>(); });
}

std::shared_ptr<IndicatorDesktop> setIndicatorDesktop(std::shared_ptr<IndicatorDesktop> desktop) {
    return installed<IndicatorDesktop>().set(std::move(desktop));
}

}  // namespace quorvel
