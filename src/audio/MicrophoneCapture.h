#pragma once

#include <memory>
#include <optional>
#include <string>

#include "audio/CaptureBackend.h"
#include "audio/RecoveringCapture.h"
#include "core/async/Task.h"

namespace quorvel {

// Runs the default microphone and hands every buffer, unchanged and in the device's format,
// to one callback on the audio thread. Restarts itself after an audio device change (0.2 s
// later, then up to five attempts one second apart) and posts "Microphone Stopped" when the
// microphone is lost for good. start() and stop() run on the main thread, never under the lock
// of the pipeline the callback feeds.
class MicrophoneCapture {
public:
    explicit MicrophoneCapture(CaptureBackend::BufferCallback onBuffer);
    MicrophoneCapture(CaptureBackend::BufferCallback onBuffer, std::unique_ptr<CaptureBackend> backend);

    // Throws CaptureError::noInputDevice() or the platform's error.
    void start();
    void stop();
    bool isRunning() const { return capture_.isRunning(); }
    bool isRestarting() const { return capture_.isRecovering(); }

    // Whether recording from the microphone is allowed; asks the user when undecided.
    static Task<bool> requestAccess();
    // The name of the system's default input device, when it can be read.
    static std::optional<std::string> defaultInputDeviceName();

    static const RecoveryPolicy& policy();

private:
    RecoveringCapture capture_;
};

}  // namespace quorvel
