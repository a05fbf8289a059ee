#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "audio/CaptureBackend.h"

namespace quorvel {

// A failure of the sound server itself (no server, connection lost).
class PulseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Capture over the PulseAudio API (served by PulseAudio and by PipeWire's pulse server).
// The microphone is the default source; call audio is the monitor of the default sink, which
// hears every application playing to that output, this one included. Streams are opened at
// the device's own rate and channels in 32-bit float and never moved by the server, so a
// change of default device, a vanished device or a lost server is reported as a change and
// the capture reopens on whatever is the default then.
class PulseCaptureBackend final : public CaptureBackend {
public:
    // `server` as libpulse takes it ("unix:/path"); none means the user's default server.
    explicit PulseCaptureBackend(AudioSource role, std::optional<std::string> server = std::nullopt);
    ~PulseCaptureBackend() override;
    PulseCaptureBackend(const PulseCaptureBackend&) = delete;
    PulseCaptureBackend& operator=(const PulseCaptureBackend&) = delete;

    CaptureStreamInfo start(BufferCallback onBuffer) override;
    void stop() override;
    std::unique_ptr<Registration> observeChanges(std::function<void()> onChange) override;
    std::optional<std::string> defaultDeviceName() override;

    // The device the stream records from (a source name), empty when stopped.
    std::string deviceName() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Makes every capture use PulseAudio (called once at start-up).
void installPulseCaptureBackends();

}  // namespace quorvel
