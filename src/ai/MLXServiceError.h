#pragma once

#include <stdexcept>
#include <string>

namespace quorvel {

// Failures of the on-device model service. what() is the user-facing message.
class MLXServiceError : public std::runtime_error {
public:
    enum class Kind {
        modelNotDownloaded,
        downloadFailed,
        repetitionLoop,
        generationFailed,
        modelNotLoaded,
        emptyResponse,
        truncated,
        loadTimeout,
        unsupportedDevice,
    };

    static MLXServiceError modelNotDownloaded(const std::string& modelID);
    static MLXServiceError downloadFailed(const std::string& detail);
    static MLXServiceError repetitionLoop(const std::string& partial);
    static MLXServiceError generationFailed(const std::string& detail);
    static MLXServiceError modelNotLoaded();
    static MLXServiceError emptyResponse();
    static MLXServiceError truncated();
    static MLXServiceError loadTimeout();
    static MLXServiceError unsupportedDevice();

    Kind kind() const { return kind_; }
    // The model identifier, the detail, or the partial text, depending on the kind.
    const std::string& payload() const { return payload_; }
    // The cleaned text up to the loop, for repetitionLoop.
    const std::string& partial() const { return payload_; }
    std::string description() const { return what(); }

    friend bool operator==(const MLXServiceError& a, const MLXServiceError& b) {
        return a.kind_ == b.kind_ && a.payload_ == b.payload_;
    }

private:
    MLXServiceError(Kind kind, std::string payload, const std::string& message)
        : std::runtime_error(message), kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::string payload_;
};

}  // namespace quorvel
