#include "audio/RecordingFile.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "audio/AudioFileSettings.h"

namespace quorvel {
namespace {

std::optional<int> containerFor(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (extension == ".caf") return SF_FORMAT_CAF;
    if (extension == ".wav") return SF_FORMAT_WAV;
    if (extension == ".aif" || extension == ".aiff") return SF_FORMAT_AIFF;
    return std::nullopt;
}

class SndfileRecordingFile final : public RecordingFile {
public:
    explicit SndfileRecordingFile(SNDFILE* file) : file_(file) {}
    ~SndfileRecordingFile() override { sf_close(file_); }

    void write(const AudioBuffer& buffer) override {
        const float* samples = buffer.floatChannelData(0);
        if (samples == nullptr || buffer.format().channels != 1 || buffer.stride() != 1)
            throw RecordingFileError("the buffer is not in the analysis format");
        const sf_count_t frames = buffer.frameLength();
        const sf_count_t written = sf_writef_float(file_, samples, frames);
        if (written != frames) {
            const char* reason = sf_strerror(file_);
            throw RecordingFileError(reason != nullptr && *reason != '\0' && std::strcmp(reason, "No Error.") != 0
                                         ? reason
                                         : "the disk refused the audio");
        }
    }

private:
    SNDFILE* file_;
};

}  // namespace

std::unique_ptr<RecordingFile> createRecordingFile(const std::filesystem::path& path) {
    const auto container = containerFor(path);
    if (!container) throw RecordingFileError("Unsupported recording file type: " + path.extension().string());
    const AudioFileSettings settings = recordingSettings();
    SF_INFO info{};
    info.samplerate = int(settings.sampleRate);
    info.channels = int(settings.channels);
    info.format =
        *container | SF_FORMAT_PCM_16 | (settings.isBigEndian.value_or(false) ? SF_ENDIAN_BIG : SF_ENDIAN_LITTLE);
    if (!sf_format_check(&info)) throw RecordingFileError("The recording format is not supported.");

    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw RecordingFileError("Couldn't create " + path.string() + ": " + sf_strerror(nullptr));
    // Keep the header valid after every write, and clip rather than wrap loud samples.
    sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return std::make_unique<SndfileRecordingFile>(file);
}

}  // namespace quorvel
