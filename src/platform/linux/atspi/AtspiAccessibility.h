#pragma once

#include <memory>

#include "dictation/Accessibility.h"

namespace quorvel {

// Accessibility over AT-SPI2. Every libatspi call runs on one thread of its own (the library is
// not thread-safe and must not share the GLib main context of the user interface), and each call
// waits at most 1 s for the application. Offsets are converted between the toolkit's unit (code
// points for GTK and most others, UTF-16 units for Qt) and the UTF-16 units callers use.
class AtspiAccessibility final : public Accessibility {
public:
    // Null when the accessibility bus cannot be reached.
    static std::shared_ptr<AtspiAccessibility> open();

    std::shared_ptr<AccessibleElement> focusedElement(int32_t pid, int& errorCode) override;

    // Error codes of focusedElement.
    static constexpr int kNoApplication = 1;
    static constexpr int kNothingFocused = 2;
    static constexpr int kNoAnswer = 3;

private:
    AtspiAccessibility() = default;
};

}  // namespace quorvel
