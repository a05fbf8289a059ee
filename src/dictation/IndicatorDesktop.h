#pragma once

#include <memory>
#include <vector>

#include "core/Geometry.h"

namespace quorvel {

// The on-screen window of the dictation indicator. It shows DictationPill::model() by itself.
class IndicatorPanel {
public:
    virtual ~IndicatorPanel() = default;
    // Clicks pass through to the windows below while this is on.
    virtual void setIgnoresMouseEvents(bool ignores) = 0;
    // Takes the window off the screen for good.
    virtual void orderOut() = 0;
};

// The desktop the indicator appears on: its screens, the pointer, and the indicator's windows.
// Main thread only. The application installs the real one at start-up; without one, the indicator
// runs its states with no window on screen.
class IndicatorDesktop {
public:
    virtual ~IndicatorDesktop() = default;
    virtual Point mouseLocation() = 0;
    virtual std::vector<Screen> screens() = 0;
    // The user asked the desktop for less motion: no slides, springs or bounces.
    virtual bool reduceMotion() = 0;
    // A floating panel at `frame` that never takes the keyboard focus, ordered to the front
    // without activating this application, ignoring the mouse until told otherwise.
    virtual std::unique_ptr<IndicatorPanel> makePanel(Rect frame) = 0;
};

std::shared_ptr<IndicatorDesktop> indicatorDesktop();
// Returns the one it replaces.
std::shared_ptr<IndicatorDesktop> setIndicatorDesktop(std::shared_ptr<IndicatorDesktop> desktop);

}  // namespace quorvel
