#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace quorvel {

enum class Key { v, leftArrow, rightArrow, backspace };

// Modifier keys as a bit mask. `command` is the Super key; shortcuts use `control`.
enum ModifierFlags : uint32_t {
    modifierNone = 0,
    modifierShift = 1u << 0,
    modifierControl = 1u << 1,
    modifierOption = 1u << 2,
    modifierCommand = 1u << 3,
};
inline constexpr uint32_t kControlOrCommand = modifierControl | modifierCommand;
inline constexpr uint32_t kAnyModifier = modifierShift | modifierControl | modifierOption | modifierCommand;

// Synthetic keyboard input to the application in front. Safe to use from any thread.
class KeyInjector {
public:
    virtual ~KeyInjector() = default;
    // Types `text` (UTF-8) as it stands. False when the events could not be made; nothing was
    // posted then, or only the part before the character that failed.
    virtual bool typeString(std::string_view text) = 0;
    // Key-down then key-up of `key` with exactly the modifiers in `flags`.
    virtual bool postKeyPress(Key key, uint32_t flags) = 0;
    // The modifier keys held right now (ModifierFlags).
    virtual uint32_t currentModifiers() = 0;
};

// The shared source of synthetic keys: made by the installed factory on first use and kept;
// null for the rest of the run when that failed (or nothing was installed).
std::shared_ptr<KeyInjector> typingEventSource();
// Installs the factory and forgets any source made before (start-up, tests).
void setTypingEventSourceFactory(std::function<std::shared_ptr<KeyInjector>()> factory);

// Posts one keystroke through the typing event source; nothing when there is none.
void postKeyPress(Key key, uint32_t flags);
bool controlOrCommandHeld();
bool anyModifierHeld();

}  // namespace quorvel
