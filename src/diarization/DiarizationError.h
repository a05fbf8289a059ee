#pragma once

#include <stdexcept>
#include <string>

namespace quorvel::diarization {

// Every failure of the engine: a file that can't be opened or decoded, or an invalid configuration.
class DiarizationError : public std::runtime_error {
public:
    explicit DiarizationError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace quorvel::diarization
