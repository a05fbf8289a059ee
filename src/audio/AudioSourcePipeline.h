#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>

#include "audio/AudioBuffer.h"
#include "audio/AudioFileSettings.h"
#include "audio/AudioLevel.h"
#include "audio/AudioSource.h"
#include "audio/BufferConverter.h"
#include "audio/PipelineLock.h"
#include "audio/RecordingFile.h"
#include "audio/TranscriptionEngine.h"
#include "core/async/Executor.h"

namespace quorvel {

// The one path from a capture callback to the recording file and the speech engine, for one
// source during one dictation or meeting. Buffers are converted to the analysis format,
// metered, kept in step with the wall clock (short gaps filled with silence, very long ones
// skipped), recorded, and fed to the attached engine; without an engine the newest 30 s are
// held and replayed when one attaches.
//
// Every member except the constructors must be called with `lock` held by the caller; the
// pipeline never takes it itself. The clock is the main executor's.
class AudioSourcePipeline {
public:
    // Without a path no file is written. With one, the file is created at once; a file that
    // cannot be created throws RecordingFileError.
    AudioSourcePipeline(AudioSource source, const std::optional<std::filesystem::path>& recordingPath,
                        TimePoint clockStart);
    AudioSourcePipeline(AudioSource source, std::unique_ptr<RecordingFile> file, TimePoint clockStart);
    AudioSourcePipeline(const AudioSourcePipeline&) = delete;
    AudioSourcePipeline& operator=(const AudioSourcePipeline&) = delete;

    PipelineLock lock;

    // The capture callback's work for one device buffer, in any format.
    void process(const AudioBuffer& deviceBuffer);
    // Replays the held audio into `engine` with the positions it was captured at, then makes
    // it the target of all later audio (replacing any engine attached before).
    void attach(std::shared_ptr<TranscriptionEngine> engine);
    // Back to holding: later audio collects (up to 30 s) for the next attach.
    void detach() { engine_.reset(); }
    // Closes the recording file.
    void closeFile() { file_.reset(); }

    AudioSource source() const { return source_; }
    TimePoint clockStart() const { return clockStart_; }
    const std::shared_ptr<TranscriptionEngine>& engine() const { return engine_; }
    bool hasFile() const { return file_ != nullptr; }
    bool fileFailed() const { return fileFailed_; }
    float currentLevel() const { return meter_.currentLevel; }
    float loudest() const { return meter_.loudest; }
    std::int64_t framePosition() const { return framePosition_; }
    std::int64_t skippedFrames() const { return skippedFrames_; }
    std::int64_t capturedFrames() const { return capturedFrames_; }
    std::int64_t pendingFrames() const { return pendingFrames_; }
    // Positions of the held buffers, oldest first.
    std::vector<std::int64_t> pendingPositions() const;

    static float level(const AudioBuffer& buffer) { return audioLevel(buffer); }
    static AudioFileSettings recordingSettings() { return quorvel::recordingSettings(); }
    static AudioFileSettings compressedSettings() { return quorvel::compressedSettings(); }

    static constexpr std::int64_t kMaxPendingFrames = 30 * kAnalysisFramesPerSecond;
    static constexpr std::int64_t kToleratedGapFrames = kAnalysisFramesPerSecond;
    static constexpr std::int64_t kMaxFilledGapFrames = 600 * kAnalysisFramesPerSecond;

private:
    struct Held {
        AudioBuffer buffer;
        std::int64_t position;
    };

    void write(AudioBuffer buffer);
    void writeSilence(std::int64_t frames);

    const AudioSource source_;
    const TimePoint clockStart_;
    std::unique_ptr<BufferConverter> converter_;
    std::unique_ptr<RecordingFile> file_;
    bool fileFailed_ = false;
    std::shared_ptr<TranscriptionEngine> engine_;
    std::deque<Held> pending_;
    std::int64_t pendingFrames_ = 0;
    std::int64_t framePosition_ = 0;
    std::int64_t skippedFrames_ = 0;
    LevelMeter meter_;
    std::int64_t capturedFrames_ = 0;
};

}  // namespace quorvel
