/*
 * Drives the single answer panel from process-wide state: show creates the window on demand, fills
 * it, sizes it to its card and places it, while hide drops the window and forgets the cards. Both
 * advance revertGeneration, and the timer started by an error card compares the number it
 * captured, so a stale timer does nothing.
 */
#include "meetings/AnswerPanel.h"

#include <cstdint>
#include <memory>

#include "meetings/LiveAnswers.h"

namespace quorvel {

namespace {

struct PanelState {
    std::unique_ptr<AnswerPanelWindow> window;
    std::optional<Screen> screen;
    std::optional<AnswerPanelContent> content;
    AnswerPanelContent remembered = AnswerPanelContent::listening();
    Rect frame;
    // The pending revert is a timer on the main executor; any show or hide makes it stale.
    std::uint64_t revertGeneration = 0;
};

PanelState& state() {
    static PanelState* s = new PanelState();  // lives for the process, like the windows it holds
    return *s;
}

void makePanel() {
    auto& s = state();
    auto desktop = answerPanelDesktop();
    s.window = desktop->makePanel();
    // Chosen once per window, so later cards stay on this screen until hide, even if the pointer
    // moves.
    s.screen = screenContaining(desktop->mouseLocation(), desktop->screens());
}

}  // namespace

Rect AnswerPanel::frame(Size size, const Rect& visibleFrame) {
    // With midX 720, top 25 and a card 400 wide, the result starts at x 520, y 33.
    return {visibleFrame.midX() - size.width / 2, visibleFrame.top() + topMargin, size.width, size.height};
}

void AnswerPanel::show(const Content& content) {
    auto& s = state();
    const std::uint64_t generation = ++s.revertGeneration;
    if (!s.window) makePanel();
    s.content = content;
    s.window->setContent(content, [] { LiveAnswers::shared().answerLast(); });
    // Measured after setContent, since the fitting size depends on the card.
    s.frame = frame(s.window->fittingSize(), s.screen ? s.screen->visibleFrame : Rect{});
    s.window->setFrame(s.frame);
    switch (content.kind) {
    // Not remembered, so an error after a working card returns to the answer or listening card
    // before it.
    case Content::Kind::working: break;
    case Content::Kind::answer:
    case Content::Kind::listening: s.remembered = content; break;
    case Content::Kind::error:
        mainExecutor().postAfter(errorRevertDelay, [generation] {
            if (state().revertGeneration != generation) return;
            auto remembered = state().remembered;
            show(remembered);
        });
        break;
    }
}

void AnswerPanel::hide() {
    auto& s = state();
    ++s.revertGeneration;
    if (s.window) s.window->orderOut();
    s.window.reset();
    s.screen.reset();
    s.content.reset();
    s.remembered = Content::listening();
}

bool AnswerPanel::isShown() { return state().window != nullptr; }

std::optional<AnswerPanel::Content> AnswerPanel::content() { return state().content; }

AnswerPanel::Content AnswerPanel::rememberedContent() { return state().remembered; }

Rect AnswerPanel::frame() { return state().frame; }

void AnswerPanel::reset() {
    hide();
    state().frame = {};
}

}  // namespace quorvel
