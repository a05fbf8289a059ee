#pragma once

#include <memory>

#include "audio/CaptureBackend.h"
#include "audio/RecoveringCapture.h"

namespace quorvel {

// Records the call: what the default output device plays, handed unchanged to one callback
// on the capture's own thread. Nothing is muted. Rebuilds itself after the default output
// changes (0.3 s later, then up to five attempts one second apart) and posts "Call Audio
// Stopped" when call audio is lost for good. start() and stop() run on the main thread, never
// under the lock of the pipeline the callback feeds.
class SystemAudioCapture {
public:
    explicit SystemAudioCapture(CaptureBackend::BufferCallback onBuffer);
    SystemAudioCapture(CaptureBackend::BufferCallback onBuffer, std::unique_ptr<CaptureBackend> backend);

    // Throws CaptureError::noOutputDevice(), CaptureError::systemAudio(detail) or the platform's error.
    void start();
    void stop();
    bool isRunning() const { return capture_.isRunning(); }
    bool isRebuilding() const { return capture_.isRecovering(); }
    bool clockIsDefaultOutput() const { return capture_.followsDefaultDevice(); }

    static const RecoveryPolicy& policy();

private:
    RecoveringCapture capture_;
};

}  // namespace quorvel
