#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// The BCP-47 form of a locale identifier ("en_US.UTF-8" → "en-US"); empty when it names no
// language ("C", "POSIX", "").
std::string canonicalLocaleIdentifier(const std::string& identifier);

// The language of a locale with likely script and region filled in ("en" → "en-Latn-US").
std::string maximalLanguageIdentifier(const std::string& identifier);

// The supported locale equivalent to `candidate` (the same maximal language), if any.
std::optional<std::string> equivalentSupportedLocale(const std::string& candidate,
                                                     const std::vector<std::string>& supported);

// The user's preferred languages in order, from LANGUAGE, LC_ALL, LC_MESSAGES and LANG.
std::vector<std::string> preferredLanguages();

// The locale to recognise in for the stored "transcriptionLocale" value (empty: the preferred
// languages in order); "en-US" when no candidate has a supported locale.
std::string resolveSpeechLocale(const std::string& stored, const std::vector<std::string>& preferred,
                                const std::vector<std::string>& supported);

}  // namespace quorvel
