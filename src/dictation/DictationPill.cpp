/*
 * Runs the indicator over one process-wide state, in which the model's phase and the panel window
 * have separate lifetimes, so a phase can be set while no panel exists. A new dictation makes the
 * panel when it is absent; hiding clears the phase first and closes the panel later. A generation
 * number lets newer calls overrule timers already posted.
 */
#include "dictation/DictationPill.h"

#include <cstdint>

namespace quorvel {

namespace {

struct PillState {
    DictationPill::Model model;
    std::unique_ptr<IndicatorPanel> panel;
    Rect panelFrame;
    // The pending hide is a pair of timers on the main executor; a new hide or a cancel makes the
    // earlier ones stale. Timers rather than a sleeping task, so a dropped executor leaves nothing behind.
    std::uint64_t hideGeneration = 0;
    bool hidePending = false;
};

PillState& state() {
    static PillState* s = new PillState();  // lives for the process: views may still hold the model at exit
    return *s;
}

bool isListening() {
    const auto& phase = state().model.phase.get();
    return phase && phase->kind == DictationPill::Phase::Kind::listening;
}

}  // namespace

DictationPill::Model& DictationPill::model() { return state().model; }

IndicatorPanel* DictationPill::panel() { return state().panel.get(); }

Rect DictationPill::panelFrame() { return state().panelFrame; }

void DictationPill::cancelHide() {
    auto& s = state();
    // Timers already posted stay queued; when they fire they find a newer generation and return
    // without touching the pill.
    ++s.hideGeneration;
    s.hidePending = false;
}

bool DictationPill::isHidePending() { return state().hidePending; }

// With midX 960 and bottom 1080 the origin is x = 960 - 210 = 750 and y = 1080 - 12 - 70 = 998.
Rect DictationPill::panelFrame(const Rect& visibleFrame) {
    return {visibleFrame.midX() - panelSize.width / 2, visibleFrame.bottom() - bottomMargin - panelSize.height,
            panelSize.width, panelSize.height};
}

void DictationPill::makePanel() {
    auto& s = state();
    auto desktop = indicatorDesktop();
    auto screen = screenContaining(desktop->mouseLocation(), desktop->screens());
    Rect frame = panelFrame(screen ? screen->visibleFrame : Rect{});
    if (s.panel) s.panel->orderOut();
    s.panel = desktop->makePanel(frame);
    s.panelFrame = frame;
    if (s.panel) s.panel->setIgnoresMouseEvents(true);
}

void DictationPill::showListening() {
    auto& s = state();
    cancelHide();
    s.model.levels = std::vector<float>(levelCount, 0.0f);
    s.model.showsControls = true;
    // A panel still waiting to hide, or fading, is reused where it stands and does not move to the
    // pointer's screen.
    if (!s.panel) makePanel();
    show(Phase::listening());
}

void DictationPill::show(std::optional<Phase> phase) {
    auto& s = state();
    bool listening = phase && phase->kind == Phase::Kind::listening;
    // Listening leaves the flag alone; while the buttons show, the next pushLevel sets it from the
    // pointer's position.
    if (!listening && s.panel) s.panel->setIgnoresMouseEvents(true);
    s.model.animatesChanges = !indicatorDesktop()->reduceMotion();
    s.model.phase = std::move(phase);
}

void DictationPill::hide(Duration delay) {
    cancelHide();
    auto& s = state();
    s.hidePending = true;
    const std::uint64_t generation = s.hideGeneration;
    // With a delay of 2 s the phase clears at 2 s and the panel closes at 2.3 s. Both steps check
    // the same generation, so a cancel during the fade still keeps the panel.
    mainExecutor().postAfter(delay, [generation] {
        if (state().hideGeneration != generation) return;
        show(std::nullopt);
        mainExecutor().postAfter(fadeDuration, [generation] {
            auto& st = state();
            if (st.hideGeneration != generation) return;
            st.hidePending = false;
            if (st.panel) {
                st.panel->orderOut();
                st.panel.reset();
            }
        });
    });
}

void DictationPill::pushLevel(float level) {
    if (!isListening()) return;
    state().model.levels.mutate([level](std::vector<float>& levels) {
        if (!levels.empty()) levels.erase(levels.begin());
        levels.push_back(level);
    });
    updateMousePassThrough();
}

void DictationPill::updateMousePassThrough() {
    auto& s = state();
    // After hideControls the phase can still be listening, so this check keeps later levels from
    // making the panel take clicks again.
    if (!s.model.showsControls.get() || !s.panel) return;
    const Rect& pill = s.model.pillFrame;
    Rect onScreen{s.panelFrame.x + pill.x, s.panelFrame.y + pill.y, pill.width, pill.height};
    s.panel->setIgnoresMouseEvents(!onScreen.contains(indicatorDesktop()->mouseLocation()));
}

void DictationPill::hideControls() {
    auto& s = state();
    s.model.showsControls = false;
    if (s.panel) s.panel->setIgnoresMouseEvents(true);
}

void DictationPill::reset() {
    auto& s = state();
    // The generation moves on instead of returning to zero, so a timer posted before the reset
    // cannot match it afterwards.
    cancelHide();
    if (s.panel) s.panel->orderOut();
    s.panel.reset();
    s.panelFrame = {};
    s.model.phase = std::nullopt;
    s.model.levels = std::vector<float>(levelCount, 0.0f);
    s.model.showsControls = true;
    s.model.pillFrame = {};
    s.model.animatesChanges = true;
}

}  // namespace quorvel
