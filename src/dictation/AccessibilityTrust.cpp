#include "dictation/AccessibilityTrust.h"

#include "core/Installed.h"

namespace quorvel {

std::shared_ptr<AccessibilityTrust> setAccessibilityTrust(std::shared_ptr<AccessibilityTrust> implementation) {
    return installed<AccessibilityTrust>().set(std::move(implementation));
}

bool isProcessTrusted(bool prompt) {
    auto trust = installed<AccessibilityTrust>().get();
    if (!trust) return false;
    return prompt ? trust->isTrustedWithPrompt() : trust->isTrusted();
}

}  // namespace quorvel
