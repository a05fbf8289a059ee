#include "audio/CaptureError.h"

namespace quorvel {
namespace {

std::string messageFor(CaptureError::Kind kind, const std::string& detail) {
    switch (kind) {
    case CaptureError::Kind::microphoneDenied:
        return "Microphone access is off. Turn on Quorvel in system settings \xE2\x86\x92 Privacy & Security "
               "\xE2\x86\x92 Microphone.";
    case CaptureError::Kind::noInputDevice: return "No microphone is available.";
    case CaptureError::Kind::noOutputDevice:
        return "No audio output device is available, so call audio can't be recorded.";
    case CaptureError::Kind::systemAudio: return "Call audio can't be recorded: " + detail;
    }
    return {};
}

}  // namespace

CaptureError::CaptureError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), message_(messageFor(kind_, detail_)) {}

}  // namespace quorvel
