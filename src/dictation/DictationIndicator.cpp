#include "dictation/DictationIndicator.h"

namespace quorvel::DictationIndicator {

void showListening() {}
void pushLevel(float) {}
void hideControls() {}
void showWorking() {}
void showSuccess() {}
void hideAfter(Duration) {}
void flashError(const std::string&, Duration) {}
void flashCopied(const std::string&, Duration) {}

}  // namespace quorvel::DictationIndicator
