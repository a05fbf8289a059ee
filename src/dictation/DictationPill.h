#pragma once

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "core/Geometry.h"
#include "core/Observable.h"
#include "core/async/Executor.h"
#include "dictation/DictationIndicatorPhase.h"
#include "dictation/IndicatorDesktop.h"

namespace quorvel {

// The floating dictation indicator: a small pill near the bottom of the screen under the pointer.
// The dictation controller drives it; its buttons call back into the controller. Main thread only.
class DictationPill {
public:
    using Phase = DictationIndicatorView::Phase;

    static constexpr std::size_t levelCount = 18;
    static constexpr Size panelSize{420, 70};
    static constexpr double bottomMargin = 12;  // between the panel and the bottom of the visible frame
    static constexpr Duration fadeDuration = std::chrono::milliseconds(300);

    // What the indicator's view shows.
    struct Model {
        Observable<std::optional<Phase>> phase;                                       // none: no pill
        Observable<std::vector<float>> levels{std::vector<float>(levelCount, 0.0f)};  // oldest first
        Observable<bool> showsControls{true};                                         // Cancel and Stop while listening
        // The pill's frame in the panel's content, written by the view after each layout change
        // (not observed); decides where clicks are taken.
        Rect pillFrame;
        // Whether the latest phase change animates (off when the desktop asks for less motion).
        bool animatesChanges = true;
    };

    static Model& model();
    // The indicator's window; none whenever no indicator is on screen.
    static IndicatorPanel* panel();
    // Where the current panel stands (screen coordinates); meaningful while panel() is present.
    static Rect panelFrame();
    // Cancels the pending hide. Callers that show a message cancel it first, make the panel when it
    // is absent, show their phase and hide after their delay.
    static void cancelHide();
    // A hide is waiting for its delay or for the pill to fade.
    static bool isHidePending();

    // A new dictation: the listening pill with fresh levels and the buttons.
    static void showListening();
    // One input level (0 to 1); ignored unless listening.
    static void pushLevel(float level);
    // The user stopped: the buttons go and every click passes through.
    static void hideControls();
    // Sets the phase; none removes the pill.
    static void show(std::optional<Phase> phase);
    // Removes the pill after `delay`, then closes the panel once it has faded.
    static void hide(Duration delay);
    // A panel on the screen under the pointer, centred, just above the bottom of the visible frame.
    static void makePanel();
    // While listening with the buttons, the panel takes clicks only over the pill.
    static void updateMousePassThrough();

    // The panel's frame for a screen's visible frame (a zero one when there is no screen).
    static Rect panelFrame(const Rect& visibleFrame);

    // Back to the initial state: no pill, no panel, no pending hide (tests, between virtual clocks).
    static void reset();
};

}  // namespace quorvel
