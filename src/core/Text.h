#pragma once

// Unicode text helpers over ICU. Strings are UTF-8 throughout; counts and slices are by grapheme cluster
// (what a user sees as one character) unless the name says otherwise.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::text {

std::vector<std::string> graphemes(std::string_view s);
std::size_t graphemeCount(std::string_view s);
std::string graphemePrefix(std::string_view s, std::size_t count);
std::string graphemeSuffix(std::string_view s, std::size_t count);
std::string graphemeSlice(std::string_view s, std::size_t start, std::size_t count);

std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
std::string nfc(std::string_view s);
std::string nfd(std::string_view s);

// Unicode White_Space, which includes the new-line characters.
bool isWhitespace(char32_t c);
bool isNewline(char32_t c);
std::string trimWhitespaceAndNewlines(std::string_view s);
std::string trimWhitespace(std::string_view s);  // spaces and tabs, not new lines
// Pieces between runs of white space and new lines, empty pieces dropped.
std::vector<std::string> splitWhitespace(std::string_view s);

// Per grapheme: judged by its first code point, as the UI toolkit does.
bool isLetter(std::string_view grapheme);
bool isNumber(std::string_view grapheme);
bool isLetterOrNumber(std::string_view grapheme);
bool isPunctuation(std::string_view grapheme);

// The words of a text, in order: maximal runs of graphemes that are letters or numbers (Unicode Alphabetic,
// or with a numeric value). Every other character separates words; empty pieces are dropped; letters keep
// their case. A combining mark stays with its base letter, so a decomposed "e" + U+0301 is one letter.
std::vector<std::string> alphanumericWords(std::string_view s);

// Encodings. Invalid UTF-8 input becomes U+FFFD.
std::u32string toUtf32(std::string_view s);
std::string fromUtf32(std::u32string_view s);
std::u16string toUtf16(std::string_view s);
std::string fromUtf16(std::u16string_view s);
std::size_t utf16Length(std::string_view s);
std::size_t codePointCount(std::string_view s);
bool isValidUtf8(std::string_view s);

}  // namespace quorvel::text
