#include "audio/CaptureBackend.h"

#include <mutex>

#include "audio/CaptureError.h"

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

std::mutex factoryMutex;
CaptureBackendFactory& installedFactory() {
    static CaptureBackendFactory factory;
    return factory;
}

}  // namespace

void setCaptureBackendFactory(CaptureBackendFactory factory) {
    std::lock_guard lock(factoryMutex);
    installedFactory() = std::move(factory);
}

std::unique_ptr<CaptureBackend> makeCaptureBackend(AudioSource source) {
    CaptureBackendFactory factory;
    {
        std::lock_guard lock(factoryMutex);
        factory = installedFactory();
    }
    if (factory)
        if (auto backend = factory(source)) return backend;
    return std::make_unique<NoDeviceBackend>(source);
}

}  // namespace quorvel
