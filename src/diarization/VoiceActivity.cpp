#include "diarization/VoiceActivity.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quorvel::diarization {
namespace {

float percentile(std::vector<float> values, double share) {
    auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

// Rewrites every run of `value` shorter than `minimum` frames; runs touching the ends are kept
// when `keepEdges` (a pause at the start of a file is not a pause between two bursts).
void rewriteShortRuns(std::vector<std::uint8_t>& marks, std::uint8_t value, std::size_t minimum, bool keepEdges) {
    std::size_t i = 0;
    while (i < marks.size()) {
        if (marks[i] != value) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < marks.size() && marks[end] == value) ++end;
        bool edge = i == 0 || end == marks.size();
        if (end - i < minimum && !(keepEdges && edge))
            std::fill(marks.begin() + static_cast<std::ptrdiff_t>(i), marks.begin() + static_cast<std::ptrdiff_t>(end),
                      static_cast<std::uint8_t>(1 - value));
        i = end;
    }
}

}  // namespace

std::vector<std::uint8_t> detectSpeech(const std::vector<float>& energyDb, const DiarizerConfig& config) {
    std::vector<std::uint8_t> marks(energyDb.size(), 0);
    if (energyDb.empty()) return marks;
    float floor = percentile(energyDb, config.vadFloorPercentile);
    float peak = percentile(energyDb, config.vadPeakPercentile);
    double threshold =
        std::max({floor + config.vadShare * (peak - floor), peak - config.vadRangeDb, config.vadMinimumDb});
    for (std::size_t i = 0; i < energyDb.size(); ++i) marks[i] = energyDb[i] > threshold ? 1 : 0;

    auto frames = [&](double seconds) { return static_cast<std::size_t>(std::lround(seconds / config.frameShift)); };
    rewriteShortRuns(marks, 0, frames(config.vadFillPause), true);
    rewriteShortRuns(marks, 1, frames(config.vadMinBurst), false);
    return marks;
}

}  // namespace quorvel::diarization
