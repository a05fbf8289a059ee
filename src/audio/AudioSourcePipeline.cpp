#include "audio/AudioSourcePipeline.h"

#include <algorithm>
#include <cassert>

#include "core/Logger.h"

namespace quorvel {
namespace {

const Logger& log() {
    static const Logger logger("Pipeline");
    return logger;
}

}  // namespace

AudioSourcePipeline::AudioSourcePipeline(AudioSource source, const std::optional<std::filesystem::path>& recordingPath,
                                         TimePoint clockStart)
    : AudioSourcePipeline(source, recordingPath ? createRecordingFile(*recordingPath) : nullptr, clockStart) {}

AudioSourcePipeline::AudioSourcePipeline(AudioSource source, std::unique_ptr<RecordingFile> file, TimePoint clockStart)
    : source_(source), clockStart_(clockStart), file_(std::move(file)) {}

std::vector<std::int64_t> AudioSourcePipeline::pendingPositions() const {
    std::vector<std::int64_t> positions;
    for (const Held& held : pending_) positions.push_back(held.position);
    return positions;
}

void AudioSourcePipeline::process(const AudioBuffer& deviceBuffer) {
    assert(lock.isHeldByCurrentThread());
    if (!converter_ || converter_->inputFormat() != deviceBuffer.format()) {
        converter_ = BufferConverter::make(deviceBuffer.format(), analysisFormat());
        if (!converter_) {
            log().error("%{public}s: no converter from %{public}s", pub(rawValue(source_)),
                        pub(deviceBuffer.format().description()));
            return;
        }
    }
    std::optional<AudioBuffer> converted = converter_->convert(deviceBuffer);
    if (!converted) return;
    const std::int64_t frames = converted->frameLength();

    meter_.update(audioLevel(*converted));
    capturedFrames_ += frames;

    const double elapsed = std::chrono::duration<double>(mainExecutor().now() - clockStart_).count();
    const auto expected = std::int64_t(elapsed * double(kAnalysisFramesPerSecond));
    const std::int64_t gap = expected - skippedFrames_ - (framePosition_ + frames);
    if (gap > kToleratedGapFrames) {
        const double seconds = double(gap) / double(kAnalysisFramesPerSecond);
        if (gap > kMaxFilledGapFrames) {
            skippedFrames_ += gap;
            log().info("%{public}s: skipping a %.0fs capture gap", pub(rawValue(source_)), pub(seconds));
        } else {
            log().info("%{public}s: filling a %.1fs capture gap", pub(rawValue(source_)), pub(seconds));
            writeSilence(gap);
        }
    }
    write(std::move(*converted));
}

void AudioSourcePipeline::writeSilence(std::int64_t frames) {
    while (frames >= 1) {
        const auto block = std::uint32_t(std::min<std::int64_t>(frames, kAnalysisFramesPerSecond));
        AudioBuffer silence(analysisFormat(), block);  // zeroed
        silence.setFrameLength(block);
        write(std::move(silence));
        frames -= block;
    }
}

void AudioSourcePipeline::write(AudioBuffer buffer) {
    if (file_ && !fileFailed_) {
        try {
            file_->write(buffer);
        } catch (const std::exception& error) {
            fileFailed_ = true;
            log().error("%{public}s: recording write failed: %s", pub(rawValue(source_)), priv(error.what()));
        }
    }
    const std::int64_t frames = buffer.frameLength();
    if (engine_) {
        engine_->feed(buffer, framePosition_);
    } else {
        pending_.push_back({std::move(buffer), framePosition_});
        pendingFrames_ += frames;
        while (pendingFrames_ > kMaxPendingFrames && !pending_.empty()) {
            pendingFrames_ -= pending_.front().buffer.frameLength();
            pending_.pop_front();
        }
    }
    framePosition_ += frames;
}

void AudioSourcePipeline::attach(std::shared_ptr<TranscriptionEngine> engine) {
    assert(lock.isHeldByCurrentThread());
    if (!engine) {
        detach();
        return;
    }
    for (const Held& held : pending_) engine->feed(held.buffer, held.position);
    pending_.clear();
    pendingFrames_ = 0;
    engine_ = std::move(engine);
}

}  // namespace quorvel
