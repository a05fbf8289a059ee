#pragma once

#include <atomic>

#include "dictation/AccessibilityTrust.h"

namespace quorvel {

// Answers the accessibility check as the test sets it and counts the prompts. Atomic because the
// Settings window reads the permissions off the main thread while the test changes the answer.
class FakeAccessibilityTrust final : public AccessibilityTrust {
public:
    explicit FakeAccessibilityTrust(bool trusted = true) : trusted(trusted) {}

    bool isTrusted() override { return trusted; }
    bool isTrustedWithPrompt() override {
        ++prompts;
        return trusted;
    }

    std::atomic<bool> trusted;
    std::atomic<int> prompts{0};
};

}  // namespace quorvel
