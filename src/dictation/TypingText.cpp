#include "dictation/TypingText.h"

#include "core/Text.h"

namespace quorvel {
namespace {

char32_t typographyPartner(char32_t c) {
    switch (c) {
    case 0x2018:
    case 0x2019: return U'\'';
    case 0x201C:
    case 0x201D: return U'"';
    case 0x2013:
    case 0x2014: return U'-';
    case 0x00A0:
    case 0x202F: return U' ';
    default: return c;
    }
}

}  // namespace

int64_t utf16Length(std::string_view text) { return static_cast<int64_t>(text::utf16Length(text)); }

std::optional<std::string> utf16Substring(std::string_view text, int64_t location, int64_t length) {
    const std::u16string units = text::toUtf16(text);
    const auto size = static_cast<int64_t>(units.size());
    if (location < 0 || length < 0 || location > size || length > size - location) return std::nullopt;
    return text::fromUtf16(
        std::u16string_view(units).substr(static_cast<size_t>(location), static_cast<size_t>(length)));
}

std::optional<char32_t> firstCodePoint(std::string_view s) {
    const std::u32string scalars = text::toUtf32(s);
    if (scalars.empty()) return std::nullopt;
    return scalars.front();
}

std::string normalizeTypography(std::string_view s) {
    std::u32string scalars = text::toUtf32(s);
    for (char32_t& c : scalars) c = typographyPartner(c);
    return text::fromUtf32(scalars);
}

bool equalAfterNormalization(std::string_view a, std::string_view b) {
    return text::nfc(normalizeTypography(a)) == text::nfc(normalizeTypography(b));
}

}  // namespace quorvel
