#pragma once

#include <string>

namespace quorvel {

// The name of a locale (a BCP-47 identifier, "en-US") in the language of `displayLocale` (an ICU or POSIX
// identifier, "de_DE"), its language and region spelled out: "English (United States)". Empty when
// the display language has no name for the locale's language.
std::string localeDisplayName(const std::string& identifier, const std::string& displayLocale);

}  // namespace quorvel
