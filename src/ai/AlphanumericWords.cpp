#include "ai/AlphanumericWords.h"

#include <unicode/uchar.h>

#include "core/Text.h"

namespace quorvel::TranscriptOutputGuard {

namespace {

// A grapheme counts by its first code point: Alphabetic, or with a numeric value.
bool isAlphanumeric(const std::string& grapheme) {
  const std::u32string scalars = text::toUtf32(grapheme);
  if (scalars.empty()) return false;
  const auto c = static_cast<UChar32>(scalars.front());
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getNumericValue(c) != U_NO_NUMERIC_VALUE;
}

}  // namespace

std::vector<std::string> alphanumericWords(std::string_view input) {
  std::vector<std::string> words;
  std::string current;
  for (const std::string& grapheme : text::graphemes(input)) {
    if (isAlphanumeric(grapheme)) {
      current += grapheme;
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace quorvel::TranscriptOutputGuard
