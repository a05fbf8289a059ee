#include "ai/MLXServiceError.h"

#include "ai/MLXService.h"

namespace quorvel {

MLXServiceError MLXServiceError::modelNotDownloaded(const std::string& modelID) {
    const auto* info = MLXService::catalogueEntry(modelID);
    const std::string name = info ? info->displayName : modelID;
    return {Kind::modelNotDownloaded, modelID,
            "The on-device model " + name + " isn't downloaded yet. Open Settings \u2192 AI to download it."};
}

MLXServiceError MLXServiceError::downloadFailed(const std::string& detail) {
    return {Kind::downloadFailed, detail, "Model download failed: " + detail};
}

MLXServiceError MLXServiceError::repetitionLoop(const std::string& partial) {
    return {Kind::repetitionLoop, partial, "The on-device model got stuck repeating itself."};
}

MLXServiceError MLXServiceError::generationFailed(const std::string& detail) {
    return {Kind::generationFailed, detail, "On-device generation failed: " + detail};
}

MLXServiceError MLXServiceError::modelNotLoaded() {
    return {Kind::modelNotLoaded, {}, "No on-device model is loaded. Open Settings to download one."};
}

MLXServiceError MLXServiceError::emptyResponse() {
    return {Kind::emptyResponse, {}, "The on-device model returned an empty response."};
}

MLXServiceError MLXServiceError::truncated() {
    return {Kind::truncated, {}, "The on-device model's answer ran past its length limit."};
}

MLXServiceError MLXServiceError::loadTimeout() {
    return {Kind::loadTimeout, {}, "Timed out waiting for the model to load."};
}

MLXServiceError MLXServiceError::unsupportedDevice() {
    return {Kind::unsupportedDevice,
            {},
            "On-Device AI isn't supported on this computer. Choose another provider in Settings."};
}

}  // namespace quorvel
