#include "audio/RecoveringCapture.h"

#include "core/Logger.h"
#include "core/Notifications.h"

namespace quorvel {

struct RecoveringCapture::State : std::enable_shared_from_this<State> {
    RecoveryPolicy policy;
    Logger log;
    std::unique_ptr<CaptureBackend> backend;
    CaptureBackend::BufferCallback onBuffer;
    std::unique_ptr<CaptureBackend::Registration> registration;
    Task<void> recovery;
    bool isRunning = false;
    bool followsDefault = true;

    State(RecoveryPolicy p, std::unique_ptr<CaptureBackend> b, CaptureBackend::BufferCallback cb)
        : policy(std::move(p)), log(policy.logCategory), backend(std::move(b)), onBuffer(std::move(cb)) {}

    void startBackend() {
        const CaptureStreamInfo info = backend->start(onBuffer);
        followsDefault = info.followsDefaultDevice;
        log.info(policy.runningLog, pub(info.sampleRate), pub(info.channels));
    }

    // On the main thread, for every change the backend reports.
    void deviceChanged() {
        if (!isRunning) return;
        if (policy.onlyWhenFollowingDefault && !followsDefault) return;
        recovery.cancel();
        std::shared_ptr<State> self = shared_from_this();
        recovery = spawnOn(mainExecutor(), [self] { return RecoveringCapture::recover(self); });
    }
};

RecoveringCapture::RecoveringCapture(RecoveryPolicy policy, std::unique_ptr<CaptureBackend> backend,
                                     CaptureBackend::BufferCallback onBuffer)
    : state_(std::make_shared<State>(std::move(policy), std::move(backend), std::move(onBuffer))) {}

RecoveringCapture::~RecoveringCapture() { stop(); }

void RecoveringCapture::start() {
    if (state_->isRunning) return;
    state_->startBackend();
    state_->isRunning = true;
    std::weak_ptr<State> weak = state_;
    state_->registration = state_->backend->observeChanges([weak] {
        mainExecutor().post([weak] {
            if (auto state = weak.lock()) state->deviceChanged();
        });
    });
}

void RecoveringCapture::stop() {
    State& s = *state_;
    s.isRunning = false;
    s.recovery.cancel();
    s.recovery = {};
    s.registration.reset();
    s.backend->stop();
}

bool RecoveringCapture::isRunning() const { return state_->isRunning; }
bool RecoveringCapture::isRecovering() const { return state_->recovery.valid() && !state_->recovery.isDone(); }
bool RecoveringCapture::followsDefaultDevice() const { return state_->followsDefault; }
CaptureBackend& RecoveringCapture::backend() { return *state_->backend; }

Task<void> RecoveringCapture::recover(std::shared_ptr<State> state) {
    co_await sleepFor(state->policy.firstDelay);
    for (long attempt = 1;; ++attempt) {
        if (isCancelled() || !state->isRunning) co_return;
        std::string failure;
        try {
            state->backend->stop();
            state->startBackend();
            state->log.info(state->policy.recoveredLog);
            co_return;
        } catch (const std::exception& error) {
            failure = error.what();
        }
        state->log.error(state->policy.attemptFailedLog, pub(attempt), priv(failure));
        if (attempt == kAttempts) {
            notifyUser(state->policy.lostTitle, state->policy.lostBody, true);
            co_return;
        }
        co_await sleepFor(kRetryDelay);
    }
}

}  // namespace quorvel
