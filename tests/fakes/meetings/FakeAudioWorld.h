#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/CaptureBackend.h"
#include "audio/TranscriptionEngine.h"
#include "core/SettingsStore.h"
#include "fakes/audio/FakeCaptureBackend.h"
#include "fakes/audio/FakeRecordPermission.h"
#include "fakes/audio/FakeSpeechRecognizer.h"

namespace quorvel::testing {

// A speech engine driven by the test. finish() first delivers `lastWords` (the utterance still open
// when the audio stops), then ends the stream.
class ScriptedEngine final : public TranscriptionEngine {
public:
    AsyncStream<TranscriptionEvent> events() const override { return events_; }

    void feed(const AudioBuffer& buffer, std::int64_t framePosition) override {
        std::lock_guard lock(mutex_);
        positions_.push_back(framePosition);
        frames_ += buffer.frameLength();
    }
    Task<void> finish() override {
        if (onFinish) onFinish();
        for (const TranscriptionEvent& event : lastWords) events_.yield(event);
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
    std::int64_t fedFrames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<std::int64_t> positions() const {
        std::lock_guard lock(mutex_);
        return positions_;
    }

    std::vector<TranscriptionEvent> lastWords;
    std::function<void()> onFinish;
    std::atomic<bool> finished{false};
    std::atomic<bool> cancelled{false};

private:
    AsyncStream<TranscriptionEvent> events_;
    mutable std::mutex mutex_;
    std::vector<std::int64_t> positions_;
    std::int64_t frames_ = 0;
};

// Hands out ScriptedEngines in start order; a queued failure text makes that start throw instead.
// A closed gate holds starts (on the worker thread) until it opens.
class EngineSupply {
public:
    std::shared_ptr<TranscriptionEngine> make() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [&] { return open_; });
        if (!failures_.empty()) {
            std::string failure = failures_.front();
            failures_.pop_front();
            if (!failure.empty()) throw std::runtime_error(failure);
        }
        auto engine = std::make_shared<ScriptedEngine>();
        engines_.push_back(engine);
        return engine;
    }
    // "" lets that start succeed.
    void queueOutcomes(std::vector<std::string> outcomes) {
        std::lock_guard lock(mutex_);
        for (auto& o : outcomes) failures_.push_back(o);
    }
    void setOpen(bool open) {
        {
            std::lock_guard lock(mutex_);
            open_ = open;
        }
        opened_.notify_all();
    }
    std::vector<std::shared_ptr<ScriptedEngine>> engines() const {
        std::lock_guard lock(mutex_);
        return engines_;
    }
    std::size_t count() const { return engines().size(); }

private:
    mutable std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = true;
    std::deque<std::string> failures_;
    std::vector<std::shared_ptr<ScriptedEngine>> engines_;
};

// Installs fake captures (one shared state per source), a recogniser giving ScriptedEngines, a fixed
// record permission and in-memory settings for a test's lifetime.
struct FakeAudioWorld {
    ScopedFakeSpeechRecognizer recognizer;
    std::shared_ptr<EngineSupply> supply = std::make_shared<EngineSupply>();
    std::map<AudioSource, std::shared_ptr<FakeCaptureBackend::Shared>> captures{
        {AudioSource::microphone, std::make_shared<FakeCaptureBackend::Shared>()},
        {AudioSource::system, std::make_shared<FakeCaptureBackend::Shared>()}};
    std::shared_ptr<InMemorySettingsStore> settings = std::make_shared<InMemorySettingsStore>();

    FakeAudioWorld() {
        auto supply = this->supply;
        recognizer->engineFactory = [supply](const std::string&) { return supply->make(); };
        auto captures = this->captures;
        setCaptureBackendFactory(
            [captures](AudioSource source) { return std::make_unique<FakeCaptureBackend>(captures.at(source)); });
        setRecordPermission(std::make_shared<FakeRecordPermission>(true));
        SettingsStore::setShared(settings);
    }
    ~FakeAudioWorld() {
        supply->setOpen(true);
        setCaptureBackendFactory(nullptr);
        setRecordPermission(nullptr);
        SettingsStore::setShared(nullptr);
    }
    void denyMicrophone() { setRecordPermission(std::make_shared<FakeRecordPermission>(false)); }
    bool running(AudioSource source) {
        std::lock_guard lock(captures.at(source)->mutex);
        return captures.at(source)->running;
    }
};

}  // namespace quorvel::testing
