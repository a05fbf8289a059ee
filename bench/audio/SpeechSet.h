#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::bench {

// One stretch of speech inside a clip, with what was said.
struct Spoken {
    double start = 0;  // seconds from the clip's first sample
    double end = 0;    // the last spoken sample
    std::string text;
};

// Mono audio at the rate a device would deliver it, and what it says.
struct Clip {
    std::string name;
    double rate = 16000;
    std::vector<float> samples;
    std::vector<Spoken> spoken;

    double seconds() const { return double(samples.size()) / rate; }
    std::string truth() const;
};

struct ClipGroup {
    std::string name;
    std::vector<Clip> clips;
};

// The speech set, made afresh in `dir` from flite voices, sox noise and the human recordings of
// pocketsphinx-testdata: clean, noisy (25, 15 and 10 dB SNR of pink noise), narrowband (an 8 kHz
// device) and human groups for accuracy; `longFiles` are two files of about 40 s with pauses at
// 15 dB SNR for the live run. Throws std::runtime_error naming a missing tool.
struct SpeechSet {
    std::vector<ClipGroup> groups;
    std::vector<Clip> longFiles;

    static SpeechSet make(const std::filesystem::path& dir);
};

}  // namespace quorvel::bench
