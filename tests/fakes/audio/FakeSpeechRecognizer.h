#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audio/SpeechRecognizer.h"
#include "fakes/audio/ScriptedSpeechDecoder.h"

namespace quorvel {

// A recogniser with a chosen list of installed locales. Engines are OnDeviceSpeechEngines over
// scripted decoders, or whatever `engineFactory` returns.
class FakeSpeechRecognizer final : public SpeechRecognizer {
public:
    bool available = true;
    std::vector<std::string> locales{"en-US"};
    std::set<std::string> missing;  // locales whose assets are not installed
    std::shared_ptr<ScriptedSpeechDecoder::Script> script = std::make_shared<ScriptedSpeechDecoder::Script>();
    std::function<std::shared_ptr<TranscriptionEngine>(const std::string&)> engineFactory;
    std::vector<std::string> started;  // locales of makeEngine() calls

    bool isAvailable() override { return available; }
    std::vector<std::string> supportedLocales() override { return locales; }
    void installAssets(const std::string& locale) override {
        if (missing.count(locale)) throw SpeechAssetsError("The speech model for " + locale + " is missing.");
    }
    std::unique_ptr<SpeechDecoder> makeDecoder(const std::string&) override {
        return std::make_unique<ScriptedSpeechDecoder>(script);
    }
    std::shared_ptr<TranscriptionEngine> makeEngine(const std::string& locale) override {
        started.push_back(locale);
        if (engineFactory) return engineFactory(locale);
        return SpeechRecognizer::makeEngine(locale);
    }
};

// Installs a FakeSpeechRecognizer for a test's lifetime.
struct ScopedFakeSpeechRecognizer {
    std::shared_ptr<FakeSpeechRecognizer> recognizer = std::make_shared<FakeSpeechRecognizer>();
    ScopedFakeSpeechRecognizer() { setSpeechRecognizer(recognizer); }
    ~ScopedFakeSpeechRecognizer() { setSpeechRecognizer(nullptr); }
    FakeSpeechRecognizer* operator->() const { return recognizer.get(); }
};

}  // namespace quorvel
