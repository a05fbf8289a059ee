#pragma once

#include <memory>
#include <string>

#include "audio/CaptureBackend.h"
#include "core/async/Executor.h"
#include "core/async/Task.h"

namespace quorvel {

// What differs between the microphone and the call-audio capture around the shared
// start/stop/recover machine.
struct RecoveryPolicy {
    std::string logCategory;
    Duration firstDelay;     // pause between the change and the first attempt
    std::string runningLog;  // "%{public}f Hz, %{public}u ch"
    std::string recoveredLog;
    std::string attemptFailedLog;  // "%ld ... %s"
    std::string lostTitle;
    std::string lostBody;
    bool onlyWhenFollowingDefault;  // ignore changes when the stream is not tied to the default device
};

// Runs one capture backend and repairs it after device changes: after a change it waits
// `firstDelay`, then tries up to five times one second apart, and tells the user by a
// notification when all attempts failed. A later change starts a fresh series. Main thread only.
class RecoveringCapture {
public:
    static constexpr int kAttempts = 5;
    static constexpr Duration kRetryDelay = std::chrono::seconds(1);

    RecoveringCapture(RecoveryPolicy policy, std::unique_ptr<CaptureBackend> backend,
                      CaptureBackend::BufferCallback onBuffer);
    ~RecoveringCapture();  // stops
    RecoveringCapture(const RecoveringCapture&) = delete;
    RecoveringCapture& operator=(const RecoveringCapture&) = delete;

    // Throws the backend's error; on an error nothing is registered and the capture is not running.
    void start();
    // Safe when not running; ends a recovery in progress.
    void stop();

    bool isRunning() const;
    bool isRecovering() const;
    bool followsDefaultDevice() const;
    CaptureBackend& backend();

private:
    struct State;
    static Task<void> recover(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace quorvel
