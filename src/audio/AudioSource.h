#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quorvel {

// Which side of a meeting a stream of audio is: the user's microphone, or the call audio of
// every other application. The raw value names per-source files and prefixes log lines.
enum class AudioSource { microphone, system };

inline constexpr std::array<AudioSource, 2> allAudioSources{AudioSource::microphone, AudioSource::system};

std::string_view rawValue(AudioSource source);
// Exactly "microphone" or "system"; anything else (even "System") is nothing.
std::optional<AudioSource> audioSourceFromRawValue(std::string_view raw);

// JSON coding as the raw string; any other value fails to decode.
void to_json(nlohmann::json& json, AudioSource source);
void from_json(const nlohmann::json& json, AudioSource& source);

}  // namespace quorvel
