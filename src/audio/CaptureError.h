#pragma once

#include <exception>
#include <string>

namespace quorvel {

// The failures of microphone and call-audio capture, each with its fixed message.
class CaptureError : public std::exception {
public:
    enum class Kind { microphoneDenied, noInputDevice, noOutputDevice, systemAudio };

    static CaptureError microphoneDenied() { return CaptureError(Kind::microphoneDenied, {}); }
    static CaptureError noInputDevice() { return CaptureError(Kind::noInputDevice, {}); }
    static CaptureError noOutputDevice() { return CaptureError(Kind::noOutputDevice, {}); }
    static CaptureError systemAudio(std::string detail) { return CaptureError(Kind::systemAudio, std::move(detail)); }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    bool operator==(const CaptureError& other) const { return kind_ == other.kind_ && detail_ == other.detail_; }

private:
    CaptureError(Kind kind, std::string detail);

    Kind kind_;
    std::string detail_;
    std::string message_;
};

}  // namespace quorvel
