#include "audio/SystemAudioCapture.h"

namespace quorvel {

const RecoveryPolicy& SystemAudioCapture::policy() {
    static const RecoveryPolicy policy{
        "SystemAudio",
        std::chrono::milliseconds(300),
        "System audio capture running: %{public}f Hz, %{public}u ch",
        "System audio capture rebuilt after an output device change",
        "System audio rebuild attempt %ld failed: %s",
        "Call Audio Stopped",
        "Quorvel lost the call audio after an output device change. Other participants are no longer being "
        "recorded.",
        true,
    };
    return policy;
}

SystemAudioCapture::SystemAudioCapture(CaptureBackend::BufferCallback onBuffer)
    : SystemAudioCapture(std::move(onBuffer), makeCaptureBackend(AudioSource::system)) {}

SystemAudioCapture::SystemAudioCapture(CaptureBackend::BufferCallback onBuffer, std::unique_ptr<CaptureBackend> backend)
    : capture_(policy(), std::move(backend), std::move(onBuffer)) {}

void SystemAudioCapture::start() { capture_.start(); }
void SystemAudioCapture::stop() { capture_.stop(); }

}  // namespace quorvel
