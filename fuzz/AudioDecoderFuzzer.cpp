// Any file handed to the diarizer as call audio.

#include "FuzzInput.h"
#include "diarization/AudioDecoder.h"
#include "diarization/DiarizationError.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto folder = fuzz::freshFolder();
    fuzz::writeFile(folder / "audio", std::string_view(reinterpret_cast<const char*>(data), size));
    std::size_t samples = 0;
    try {
        diarization::decodeAudio(folder / "audio", 16000, [&](const float*, std::size_t count) { samples += count; });
    } catch (const diarization::DiarizationError&) {}
    return 0;
}
