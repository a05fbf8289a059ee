#include "ai/LanguageRecognizer.h"

#include <algorithm>
#include <cstdio>  // compact_lang_det.h needs it first

#include <cld2/public/compact_lang_det.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/Text.h"

namespace quorvel::LanguageRecognizer {

std::optional<Hypothesis> dominantLanguage(std::string_view input, const std::vector<std::string>& allowedCodes) {
    if (input.empty() || !text::isValidUtf8(input)) return std::nullopt;
    CLD2::Language languages[3];
    int percents[3];
    double scores[3];
    int textBytes = 0;
    bool reliable = false;
    int validPrefix = 0;
    CLD2::ExtDetectLanguageSummaryCheckUTF8(input.data(), static_cast<int>(input.size()), true, nullptr, 0, languages,
                                            percents, scores, nullptr, &textBytes, &reliable, &validPrefix);
    // The best of the three guesses that is allowed; its share of the text stands for its probability.
    std::optional<Hypothesis> best;
    for (int i = 0; i < 3; ++i) {
        if (languages[i] == CLD2::UNKNOWN_LANGUAGE) continue;
        // Canonical codes on both sides: CLD2's "iw" and "zh-Hant" are the locales' "he" and "zh".
        const std::string code = icu::Locale::createCanonical(CLD2::LanguageCode(languages[i])).getLanguage();
        if (std::find(allowedCodes.begin(), allowedCodes.end(), code) == allowedCodes.end()) continue;
        const double probability = percents[i] / 100.0;
        if (!best || probability > best->probability) best = Hypothesis{code, probability};
    }
    return best;
}

std::string englishName(const std::string& code) {
    icu::UnicodeString name;
    icu::Locale(code.c_str()).getDisplayLanguage(icu::Locale::getEnglish(), name);
    std::string out;
    name.toUTF8String(out);
    return out;
}

std::string languageCode(const std::string& localeIdentifier) {
    // ICU reads both "de_DE" and "de-DE".
    return icu::Locale::createCanonical(localeIdentifier.c_str()).getLanguage();
}

}  // namespace quorvel::LanguageRecognizer
