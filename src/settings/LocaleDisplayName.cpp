#include "settings/LocaleDisplayName.h"

#include <unicode/locdspnm.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace quorvel {

std::string localeDisplayName(const std::string& identifier, const std::string& displayLocale) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale = icu::Locale::forLanguageTag(identifier, status);
    if (U_FAILURE(status) || locale.isBogus() || std::string(locale.getLanguage()).empty()) return {};
    const icu::Locale display(displayLocale.c_str());
    // Without substitution ICU gives nothing, rather than the codes, for a language it can't name.
    UDisplayContext contexts[] = {UDISPCTX_STANDARD_NAMES, UDISPCTX_NO_SUBSTITUTE};
    std::unique_ptr<icu::LocaleDisplayNames> names(icu::LocaleDisplayNames::createInstance(display, contexts, 2));
    if (!names) return {};
    icu::UnicodeString language;
    names->languageDisplayName(locale.getLanguage(), language);
    if (language.isBogus() || language.isEmpty()) return {};
    icu::UnicodeString name;
    names->localeDisplayName(locale, name);
    if (name.isBogus() || name.isEmpty()) return {};
    std::string out;
    name.toUTF8String(out);
    return out;
}

}  // namespace quorvel
