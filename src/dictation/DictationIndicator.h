#pragma once

#include <string>

#include "core/async/Executor.h"

namespace quorvel::DictationIndicator {

// What the dictation controller shows on the floating indicator.
void showListening();
void pushLevel(float level);
void hideControls();
void showWorking();
void showSuccess();
void hideAfter(Duration delay);
// A message that replaces whatever is shown and hides after `shownFor`.
void flashError(const std::string& message, Duration shownFor);
void flashCopied(const std::string& message, Duration shownFor);

}  // namespace quorvel::DictationIndicator
