#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "audio/PipelineLock.h"
#include "audio/TranscriptionEngine.h"

namespace quorvel {

// An engine that records what it is fed and emits what the test tells it to.
class FakeTranscriptionEngine final : public TranscriptionEngine {
public:
    struct Fed {
        std::int64_t position;
        std::uint32_t frames;
        float firstSample;
        bool underLock;
    };

    // With a lock, every feed checks that the calling thread holds it.
    explicit FakeTranscriptionEngine(const PipelineLock* requiredLock = nullptr) : requiredLock_(requiredLock) {}

    AsyncStream<TranscriptionEvent> events() const override { return events_; }

    void feed(const AudioBuffer& buffer, std::int64_t framePosition) override {
        const float* samples = buffer.floatChannelData(0);
        std::lock_guard lock(mutex_);
        fed_.push_back({framePosition, buffer.frameLength(), samples && buffer.frameLength() ? samples[0] : 0.0f,
                        requiredLock_ == nullptr || requiredLock_->isHeldByCurrentThread()});
    }

    Task<void> finish() override {
        finished = true;
        events_.finish();
        co_return;
    }
    Task<void> cancel() override {
        cancelled = true;
        events_.finish();
        co_return;
    }

    void emit(TranscriptionEvent event) { events_.yield(std::move(event)); }
    void fail(std::string message) {
        events_.yield(TranscriptionEvent::makeFailed(std::move(message)));
        events_.finish();
    }

    std::vector<Fed> fed() const {
        std::lock_guard lock(mutex_);
        return fed_;
    }
    std::int64_t fedFrames() const {
        std::int64_t total = 0;
        for (const Fed& f : fed()) total += f.frames;
        return total;
    }

    std::atomic<bool> finished{false};
    std::atomic<bool> cancelled{false};

private:
    const PipelineLock* requiredLock_;
    AsyncStream<TranscriptionEvent> events_;
    mutable std::mutex mutex_;
    std::vector<Fed> fed_;
};

}  // namespace quorvel
