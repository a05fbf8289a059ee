#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/SpeechRecognizer.h"
#include "platform/linux/speech/PocketSphinxDecoder.h"

namespace quorvel {

// The recogniser over the pocketsphinx models Debian installs: one folder per locale under
// /usr/share/pocketsphinx/model (such as "en-us", from the package pocketsphinx-en-us), holding
// the acoustic model folder, "<name>.lm.bin" and "cmudict-<name>.dict". Nothing is downloaded:
// a missing model is an error that names the package to install.
class PocketSphinxRecognizer final : public SpeechRecognizer {
public:
    static constexpr const char* kModelRoot = "/usr/share/pocketsphinx/model";

    explicit PocketSphinxRecognizer(std::filesystem::path modelRoot = kModelRoot);

    bool isAvailable() override { return true; }
    std::vector<std::string> supportedLocales() override;
    void installAssets(const std::string& locale) override;
    // A decoder with tunedSettings().
    std::unique_ptr<SpeechDecoder> makeDecoder(const std::string& locale) override;
    std::unique_ptr<SpeechDecoder> makeDecoder(const std::string& locale, const PocketSphinxSettings& settings);

    // The recogniser options every engine runs with, chosen by measurement (bench/audio).
    static PocketSphinxSettings tunedSettings();

    // The files of `locale`'s model when they are all there.
    std::optional<PocketSphinxModel> model(const std::string& locale) const;
    // The Debian package that holds `locale`'s model.
    static std::string packageFor(const std::string& locale);

private:
    std::filesystem::path root_;
};

// Makes the on-device speech engine use pocketsphinx (called once at start-up).
void installPocketSphinxRecognizer();

}  // namespace quorvel
