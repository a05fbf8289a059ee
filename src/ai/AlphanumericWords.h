#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::TranscriptOutputGuard {

// The words of a text, in order: maximal runs of user-perceived characters that are letters or
// numbers (Unicode Alphabetic, or with a numeric value). Every other character separates words;
// empty pieces are dropped; letters keep their case. A combining mark stays with its base
// letter, so a decomposed "e" + U+0301 is one letter. Shared with the meeting echo filter.
std::vector<std::string> alphanumericWords(std::string_view text);

}  // namespace quorvel::TranscriptOutputGuard
