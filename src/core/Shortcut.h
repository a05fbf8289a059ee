#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// A key combination of a global shortcut, independent of any windowing system: one key by its
// name and a set of modifiers. The text form is the one Qt's key sequences use ("Ctrl+Alt+Z"),
// which is also how it is stored in the settings.
struct Shortcut {
    enum Modifier : std::uint32_t {
        shift = 1u << 0,
        control = 1u << 1,
        alt = 1u << 2,
        super = 1u << 3,  // "Meta" in the text form
    };

    // The key's canonical name: an upper-case letter, a digit or another printable ASCII
    // character ("Z", "7", ","), or a named key ("Space", "Return", "F5", "PgUp", ...).
    std::string key;
    std::uint32_t modifiers = 0;

    bool operator==(const Shortcut&) const = default;

    // "Ctrl+Alt+Shift+Meta+Key", the modifiers always in that order. Empty for an empty key.
    std::string toString() const;

    // Reads the text form, ignoring case and spaces around the parts; "Control" and "Super" are
    // understood too. Nothing when the text names no key (empty, only modifiers, an unknown
    // key or modifier, an empty part).
    static std::optional<Shortcut> parse(std::string_view text);
};

}  // namespace quorvel
