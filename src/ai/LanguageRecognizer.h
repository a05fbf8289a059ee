#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Recognises the language of a text among a few allowed ones (CLD2).
namespace LanguageRecognizer {

struct Hypothesis {
    std::string languageCode;  // ISO 639-1, e.g. "de"
    double probability = 0;    // share of the text in that language, 0 to 1
};

// The most likely of the allowed languages (ISO 639-1 codes), or nothing when none was found.
std::optional<Hypothesis> dominantLanguage(std::string_view text, const std::vector<std::string>& allowedCodes);

// The language's name in English ("de" -> "German").
std::string englishName(const std::string& languageCode);

// The language part of a locale identifier ("de_DE" -> "de"); empty when there is none.
std::string languageCode(const std::string& localeIdentifier);

}  // namespace LanguageRecognizer

}  // namespace quorvel
