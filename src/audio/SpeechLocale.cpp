#include "audio/SpeechLocale.h"

#include <unicode/uloc.h>

#include <cstdlib>
#include <sstream>

namespace quorvel {
namespace {

// ICU's own form ("en_US") of a BCP-47 or POSIX identifier, without extensions.
std::string icuLocale(const std::string& identifier) {
    std::string tag = identifier.substr(0, identifier.find_first_of(".@"));
    for (char& c : tag)
        if (c == '_') c = '-';
    char buffer[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    int32_t parsed = 0;
    uloc_forLanguageTag(tag.c_str(), buffer, sizeof buffer, &parsed, &status);
    if (U_FAILURE(status) || parsed == 0) return {};
    char base[ULOC_FULLNAME_CAPACITY] = {};
    status = U_ZERO_ERROR;
    uloc_getBaseName(buffer, base, sizeof base, &status);
    return U_FAILURE(status) ? std::string() : std::string(base);
}

std::string toLanguageTag(const std::string& icu) {
    char tag[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    uloc_toLanguageTag(icu.c_str(), tag, sizeof tag, true, &status);
    return U_FAILURE(status) ? std::string() : std::string(tag);
}

}  // namespace

std::string canonicalLocaleIdentifier(const std::string& identifier) {
    if (identifier.empty() || identifier == "C" || identifier == "POSIX" || identifier.starts_with("C.")) return {};
    const std::string icu = icuLocale(identifier);
    if (icu.empty()) return {};
    std::string tag = toLanguageTag(icu);
    return tag == "und" ? std::string() : tag;
}

std::string maximalLanguageIdentifier(const std::string& identifier) {
    const std::string icu = icuLocale(identifier);
    if (icu.empty()) return {};
    char maximal[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    uloc_addLikelySubtags(icu.c_str(), maximal, sizeof maximal, &status);
    if (U_FAILURE(status)) return {};
    // The language part only: language, script and region, no variants.
    char language[ULOC_LANG_CAPACITY] = {}, script[ULOC_SCRIPT_CAPACITY] = {}, region[ULOC_COUNTRY_CAPACITY] = {};
    status = U_ZERO_ERROR;
    uloc_getLanguage(maximal, language, sizeof language, &status);
    uloc_getScript(maximal, script, sizeof script, &status);
    uloc_getCountry(maximal, region, sizeof region, &status);
    if (U_FAILURE(status) || language[0] == '\0') return {};
    std::string result = language;
    if (script[0] != '\0') result += std::string("-") + script;
    if (region[0] != '\0') result += std::string("-") + region;
    return result;
}

std::optional<std::string> equivalentSupportedLocale(const std::string& candidate,
                                                     const std::vector<std::string>& supported) {
    const std::string wanted = maximalLanguageIdentifier(candidate);
    if (wanted.empty()) return std::nullopt;
    for (const std::string& locale : supported)
        if (maximalLanguageIdentifier(locale) == wanted) return locale;
    return std::nullopt;
}

std::vector<std::string> preferredLanguages() {
    std::vector<std::string> languages;
    auto add = [&](const std::string& identifier) {
        const std::string tag = canonicalLocaleIdentifier(identifier);
        if (tag.empty()) return;
        for (const std::string& known : languages)
            if (known == tag) return;
        languages.push_back(tag);
    };
    // LANGUAGE is a priority list, honoured only when a locale is set at all (as gettext does).
    const char* lcAll = std::getenv("LC_ALL");
    const char* lcMessages = std::getenv("LC_MESSAGES");
    const char* lang = std::getenv("LANG");
    const char* locale = lcAll && *lcAll ? lcAll : lcMessages && *lcMessages ? lcMessages : lang;
    if (const char* list = std::getenv("LANGUAGE");
        list && *list && locale && canonicalLocaleIdentifier(locale) != "") {
        std::stringstream stream(list);
        std::string item;
        while (std::getline(stream, item, ':')) add(item);
    }
    if (locale) add(locale);
    return languages;
}

std::string resolveSpeechLocale(const std::string& stored, const std::vector<std::string>& preferred,
                                const std::vector<std::string>& supported) {
    const std::vector<std::string> candidates = stored.empty() ? preferred : std::vector<std::string>{stored};
    for (const std::string& candidate : candidates) {
        const auto equivalent = equivalentSupportedLocale(candidate, supported);
        if (!equivalent) continue;
        const std::string language = maximalLanguageIdentifier(*equivalent);
        for (const std::string& locale : supported)
            if (maximalLanguageIdentifier(locale) == language) return locale;
    }
    return "en-US";
}

}  // namespace quorvel
