#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "audio/AudioBuffer.h"

namespace quorvel {

class RecordingFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file a pipeline records into. Buffers arrive in the analysis format; the file stores
// them with the recording settings (16-bit little-endian PCM, 16 kHz, mono).
class RecordingFile {
public:
    virtual ~RecordingFile() = default;  // closes the file
    // Throws RecordingFileError.
    virtual void write(const AudioBuffer& buffer) = 0;
};

// Creates the file at `path`; the container follows the extension (".caf", ".wav", ".aiff").
// The header is brought up to date after every write, so a file cut off by a crash still
// reads back what was written. Throws RecordingFileError.
std::unique_ptr<RecordingFile> createRecordingFile(const std::filesystem::path& path);

}  // namespace quorvel
