#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/AudioBuffer.h"
#include "audio/AudioSource.h"

namespace quorvel {

// What a started capture delivers.
struct CaptureStreamInfo {
    double sampleRate = 0;
    std::uint32_t channels = 0;
    // Whether the stream is tied to the default device, so that a change of default device
    // calls for a rebuild.
    bool followsDefaultDevice = true;
};

// The platform side of one capture: the default microphone, or the call audio (what the
// default output plays). Created per capture and used from the main thread only, never while
// holding the lock of the pipeline the buffers go to (the audio thread takes that lock).
class CaptureBackend {
public:
    using BufferCallback = std::function<void(const AudioBuffer&)>;

    class Registration {
    public:
        virtual ~Registration() = default;  // no change callback runs or follows once destroyed
    };

    virtual ~CaptureBackend() = default;

    // Starts delivering buffers, unchanged and in the device's own format, to `onBuffer` on the
    // backend's audio thread; a buffer is valid only during the call. Throws CaptureError
    // (noInputDevice, noOutputDevice, systemAudio) or another std::exception of the platform;
    // a failed start leaves nothing running.
    virtual CaptureStreamInfo start(BufferCallback onBuffer) = 0;
    // Stops and releases the stream; no buffer is delivered once it returns. Safe when stopped.
    virtual void stop() = 0;
    // Calls `onChange`, from any thread, whenever the devices change in a way that calls for
    // a restart: another default device, the stream moved, or the device vanished.
    virtual std::unique_ptr<Registration> observeChanges(std::function<void()> onChange) = 0;
    // The name of the default device, when it can be read.
    virtual std::optional<std::string> defaultDeviceName() { return std::nullopt; }
};

using CaptureBackendFactory = std::function<std::unique_ptr<CaptureBackend>(AudioSource)>;

// Installed once at start-up by the application (tests install fakes). Without one, captures
// find no device.
void setCaptureBackendFactory(CaptureBackendFactory factory);
std::unique_ptr<CaptureBackend> makeCaptureBackend(AudioSource source);

}  // namespace quorvel
