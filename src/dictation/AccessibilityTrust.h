#pragma once

#include <memory>

namespace quorvel {

// Whether this process may read and change other applications' text and post keys into them.
// The platform installs its implementation at start-up; without one the process is not trusted.
class AccessibilityTrust {
public:
    virtual ~AccessibilityTrust() = default;
    // Asks without bothering the user.
    virtual bool isTrusted() = 0;
    // Asks, and when not trusted lets the user know how to grant it (may turn it on where the
    // desktop allows). Returns whether the process is trusted now.
    virtual bool isTrustedWithPrompt() = 0;
};

std::shared_ptr<AccessibilityTrust> setAccessibilityTrust(std::shared_ptr<AccessibilityTrust> implementation);
// The check with or without the prompt; false when nothing is installed.
bool isProcessTrusted(bool prompt);

}  // namespace quorvel
