#include "audio/AudioSource.h"

#include <nlohmann/json.hpp>

namespace quorvel {

std::string_view rawValue(AudioSource source) { return source == AudioSource::microphone ? "microphone" : "system"; }

std::optional<AudioSource> audioSourceFromRawValue(std::string_view raw) {
    for (AudioSource source : allAudioSources)
        if (rawValue(source) == raw) return source;
    return std::nullopt;
}

void to_json(nlohmann::json& json, AudioSource source) { json = std::string(rawValue(source)); }

void from_json(const nlohmann::json& json, AudioSource& source) {
    if (json.is_string())
        if (auto decoded = audioSourceFromRawValue(json.get_ref<const std::string&>())) {
            source = *decoded;
            return;
        }
    throw nlohmann::json::other_error::create(501, "not an audio source: " + json.dump(), &json);
}

}  // namespace quorvel
