#include "audio/SpeechRecognizer.h"

#include <mutex>

#include "audio/OnDeviceSpeechEngine.h"

namespace quorvel {
namespace {

// What runs when the application installed no recogniser.
class NoRecognizer final : public SpeechRecognizer {
public:
    bool isAvailable() override { return false; }
    std::vector<std::string> supportedLocales() override { return {}; }
    void installAssets(const std::string&) override { throw OnDeviceSpeechError(OnDeviceSpeechError::Kind::unavailable); }
    std::unique_ptr<SpeechDecoder> makeDecoder(const std::string&) override {
        throw OnDeviceSpeechError(OnDeviceSpeechError::Kind::unavailable);
    }
};

std::mutex recognizerMutex;
std::shared_ptr<SpeechRecognizer>& installedRecognizer() {
    static std::shared_ptr<SpeechRecognizer> recognizer;
    return recognizer;
}

}  // namespace

std::shared_ptr<TranscriptionEngine> SpeechRecognizer::makeEngine(const std::string& locale) {
    return OnDeviceSpeechEngine::create(makeDecoder(locale), locale);
}

void setSpeechRecognizer(std::shared_ptr<SpeechRecognizer> recognizer) {
    std::lock_guard lock(recognizerMutex);
    installedRecognizer() = std::move(recognizer);
}

std::shared_ptr<SpeechRecognizer> currentSpeechRecognizer() {
    std::lock_guard lock(recognizerMutex);
    if (!installedRecognizer()) installedRecognizer() = std::make_shared<NoRecognizer>();
    return installedRecognizer();
}

}  // namespace quorvel
