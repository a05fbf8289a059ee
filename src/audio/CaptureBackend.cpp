#include "audio/CaptureBackend.h"

#include "audio/CaptureError.h"
#include "core/Installed.h"

namespace quorvel {
namespace {

// What a capture gets when the application installed no platform backend.
class NoDeviceBackend final : public CaptureBackend {
public:
    explicit NoDeviceBackend(AudioSource source) : source_(source) {}
    CaptureStreamInfo start(BufferCallback) override {
        if (source_ == AudioSource::microphone) throw CaptureError::noInputDevice();
        throw CaptureError::noOutputDevice();
    }
    void stop() override {}
    std::unique_ptr<Registration> observeChanges(std::function<void()>) override {
        return std::make_unique<Registration>();
    }

private:
    AudioSource source_;
};

}  // namespace

void setCaptureBackendFactory(CaptureBackendFactory factory) {
    installed<CaptureBackendFactory>().set(factory ? std::make_shared<CaptureBackendFactory>(std::move(factory))
                                                   : nullptr);
}

std::unique_ptr<CaptureBackend> makeCaptureBackend(AudioSource source) {
    if (const auto factory = installed<CaptureBackendFactory>().get())
        if (auto backend = (*factory)(source)) return backend;
    return std::make_unique<NoDeviceBackend>(source);
}

}  // namespace quorvel
