#include "core/Shortcut.h"

#include <cctype>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

// Canonical names of the keys that are not a single printable character, with the other
// spellings that are read as them.
struct NamedKey {
    std::string name;
    std::vector<std::string> aliases;
};

const std::vector<NamedKey>& namedKeys() {
    static const std::vector<NamedKey> keys = [] {
        std::vector<NamedKey> k = {
            {"Space", {}},       {"Tab", {}},          {"Backspace", {}},
            {"Return", {}},      {"Enter", {}},        {"Esc", {"Escape"}},
            {"Ins", {"Insert"}}, {"Del", {"Delete"}},  {"Pause", {}},
            {"Print", {}},       {"Home", {}},         {"End", {}},
            {"Left", {}},        {"Up", {}},           {"Right", {}},
            {"Down", {}},        {"PgUp", {"PageUp"}}, {"PgDown", {"PageDown"}},
            {"Menu", {}},
        };
        for (int i = 1; i <= 35; ++i) {
            // Appended rather than "F" + std::to_string(i): at -O3 GCC 12 reports a false overlap in the
            // insertion at the front (-Wrestrict, GCC bug 105329).
            std::string name = "F";
            name += std::to_string(i);
            k.push_back({std::move(name), {}});
        }
        return k;
    }();
    return keys;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

std::optional<std::string> canonicalKey(std::string_view name) {
    if (name.size() == 1) {
        const auto c = static_cast<unsigned char>(name[0]);
        if (c > 0x20 && c < 0x7F) return std::string(1, static_cast<char>(std::toupper(c)));
        return std::nullopt;
    }
    for (const auto& key : namedKeys()) {
        if (equalsIgnoringCase(name, key.name)) return key.name;
        for (const auto& alias : key.aliases) {
            if (equalsIgnoringCase(name, alias)) return key.name;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> modifierNamed(std::string_view name) {
    static const std::pair<const char*, std::uint32_t> names[] = {
        {"Ctrl", Shortcut::control}, {"Control", Shortcut::control}, {"Alt", Shortcut::alt},
        {"Shift", Shortcut::shift},  {"Meta", Shortcut::super},      {"Super", Shortcut::super},
    };
    for (const auto& [text, bit] : names) {
        if (equalsIgnoringCase(name, text)) return bit;
    }
    return std::nullopt;
}

}  // namespace

std::string Shortcut::toString() const {
    if (key.empty()) return {};
    std::string text;
    if (modifiers & control) text += "Ctrl+";
    if (modifiers & alt) text += "Alt+";
    if (modifiers & shift) text += "Shift+";
    if (modifiers & super) text += "Meta+";
    return text + key;
}

std::optional<Shortcut> Shortcut::parse(std::string_view text) {
    text = trimmed(text);
    if (text.empty()) return std::nullopt;
    // The key itself may be "+": "Ctrl++" and "+".
    std::string_view keyPart, modifierPart;
    if (text.back() == '+') {
        keyPart = "+";
        modifierPart = text.substr(0, text.size() - 1);
        modifierPart = trimmed(modifierPart);
        if (!modifierPart.empty()) {
            if (modifierPart.back() != '+') return std::nullopt;
            modifierPart.remove_suffix(1);
            if (trimmed(modifierPart).empty()) return std::nullopt;
        }
    } else {
        const auto split = text.rfind('+');
        if (split == std::string_view::npos) {
            keyPart = text;
        } else {
            keyPart = text.substr(split + 1);
            modifierPart = text.substr(0, split);
            if (trimmed(modifierPart).empty()) return std::nullopt;
        }
    }
    auto key = canonicalKey(trimmed(keyPart));
    if (!key) return std::nullopt;
    Shortcut shortcut{*key, 0};
    while (!modifierPart.empty()) {
        const auto split = modifierPart.find('+');
        const auto name = trimmed(modifierPart.substr(0, split));
        auto bit = modifierNamed(name);
        if (!bit) return std::nullopt;
        shortcut.modifiers |= *bit;
        if (split == std::string_view::npos) break;
        modifierPart.remove_prefix(split + 1);
        if (trimmed(modifierPart).empty()) return std::nullopt;
    }
    return shortcut;
}

}  // namespace quorvel
