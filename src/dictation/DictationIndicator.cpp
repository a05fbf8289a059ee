/*
 * Turns the controller's indicator calls into calls on DictationPill, which holds the state; the
 * plain phases go straight through, while a flashed message also sees to its own panel and its own
 * hide.
 */
#include "dictation/DictationIndicator.h"

#include "dictation/DictationPill.h"

namespace quorvel::DictationIndicator {

namespace {

using Phase = DictationPill::Phase;

// The hide posted here replaces any earlier one, so a message flashed over another stays for its
// full `shownFor`.
void flash(Phase message, Duration shownFor) {
    DictationPill::cancelHide();
    if (!DictationPill::panel()) DictationPill::makePanel();
    DictationPill::show(std::move(message));
    DictationPill::hide(shownFor);
}

}  // namespace

void showListening() { DictationPill::showListening(); }
void pushLevel(float level) { DictationPill::pushLevel(level); }
void hideControls() { DictationPill::hideControls(); }
void showWorking() { DictationPill::show(Phase::working()); }
void showSuccess() { DictationPill::show(Phase::success()); }
void hideAfter(Duration delay) { DictationPill::hide(delay); }
void flashError(const std::string& message, Duration shownFor) { flash(Phase::error(message), shownFor); }
void flashCopied(const std::string& message, Duration shownFor) { flash(Phase::copied(message), shownFor); }

}  // namespace quorvel::DictationIndicator
