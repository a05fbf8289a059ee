#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>

namespace quorvel::diarization {

// Decodes any audio file libavformat reads (CAF, m4a, WAV ...) to mono 32-bit float at `sampleRate`,
// handing the samples to `sink` in chunks so a long recording never sits in memory whole.
// Throws DiarizationError when the file can't be opened, has no audio stream or fails to decode.
void decodeAudio(const std::filesystem::path& path, int sampleRate,
                 const std::function<void(const float* samples, std::size_t count)>& sink);

}  // namespace quorvel::diarization
