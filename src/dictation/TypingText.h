#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Text helpers for typing into other applications, whose ranges count UTF-16 code units.

int64_t utf16Length(std::string_view text);
// The UTF-8 text of code units [location, location + length); none when out of bounds.
std::optional<std::string> utf16Substring(std::string_view text, int64_t location, int64_t length);
// The first code point of `text`; none when it is empty.
std::optional<char32_t> firstCodePoint(std::string_view text);

// Replaces curly quotes, en and em dashes and no-break spaces by their ASCII partners.
std::string normalizeTypography(std::string_view text);
// Equal after normalizeTypography, under canonical equivalence.
bool equalAfterNormalization(std::string_view a, std::string_view b);

}  // namespace quorvel
