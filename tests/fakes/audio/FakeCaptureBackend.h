#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/CaptureBackend.h"

namespace quorvel {

// A capture device driven by the test: start() succeeds or throws what the test queued,
// buffers and device changes are delivered by hand.
class FakeCaptureBackend final : public CaptureBackend {
public:
    struct Shared {
        std::mutex mutex;
        int starts = 0;  // start() calls, failed ones included
        int stops = 0;
        bool running = false;
        bool registered = false;
        CaptureStreamInfo info{48000, 2, true};
        std::deque<std::exception_ptr> failures;  // thrown by the next start() calls, in order
        std::exception_ptr failAlways;            // thrown by every start() while set
        BufferCallback onBuffer;
        std::function<void()> onChange;
        std::optional<std::string> deviceName;
    };

    explicit FakeCaptureBackend(std::shared_ptr<Shared> shared = std::make_shared<Shared>())
        : shared_(std::move(shared)) {}

    const std::shared_ptr<Shared>& shared() const { return shared_; }

    CaptureStreamInfo start(BufferCallback onBuffer) override {
        std::lock_guard lock(shared_->mutex);
        ++shared_->starts;
        if (shared_->failAlways) std::rethrow_exception(shared_->failAlways);
        if (!shared_->failures.empty()) {
            auto failure = shared_->failures.front();
            shared_->failures.pop_front();
            std::rethrow_exception(failure);
        }
        shared_->running = true;
        shared_->onBuffer = std::move(onBuffer);
        return shared_->info;
    }

    void stop() override {
        std::lock_guard lock(shared_->mutex);
        ++shared_->stops;
        shared_->running = false;
        shared_->onBuffer = nullptr;
    }

    std::unique_ptr<Registration> observeChanges(std::function<void()> onChange) override {
        std::lock_guard lock(shared_->mutex);
        shared_->onChange = std::move(onChange);
        shared_->registered = true;
        return std::make_unique<FakeRegistration>(shared_);
    }

    std::optional<std::string> defaultDeviceName() override {
        std::lock_guard lock(shared_->mutex);
        return shared_->deviceName;
    }

    // Test side.
    static void deliver(Shared& shared, const AudioBuffer& buffer) {
        BufferCallback callback;
        {
            std::lock_guard lock(shared.mutex);
            callback = shared.onBuffer;
        }
        if (callback) callback(buffer);
    }
    static void signalChange(Shared& shared) {
        std::function<void()> callback;
        {
            std::lock_guard lock(shared.mutex);
            callback = shared.onChange;
        }
        if (callback) callback();
    }

private:
    struct FakeRegistration final : Registration {
        explicit FakeRegistration(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
        ~FakeRegistration() override {
            std::lock_guard lock(shared->mutex);
            shared->registered = false;
            shared->onChange = nullptr;
        }
        std::shared_ptr<Shared> shared;
    };

    std::shared_ptr<Shared> shared_;
};

}  // namespace quorvel
