#pragma once

// Frame error of a diarization against a ground truth, scored at 10 ms with a collar around every
// true boundary and the best one-to-one mapping of found speakers to true speakers.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace quorvel::diarization::testing {

struct Turn {
    double start;
    double end;
    std::string speaker;
};

inline std::vector<Turn> readTruth(const std::string& path) {
    std::vector<Turn> turns;
    std::ifstream in(path);
    Turn t;
    while (in >> t.start >> t.end >> t.speaker) turns.push_back(t);
    return turns;
}

inline int countSpeakers(const std::vector<Turn>& turns) {
    std::map<std::string, int> seen;
    for (const Turn& t : turns) seen[t.speaker] = 1;
    return static_cast<int>(seen.size());
}

// Missed speech, false alarm and confusion over the scored true-speech frames.
inline double frameError(const std::vector<Turn>& truth, const std::vector<Turn>& found, double collar) {
    const double step = 0.01;
    double last = 0.0;
    for (const Turn& t : truth) last = std::max(last, t.end);
    for (const Turn& t : found) last = std::max(last, t.end);
    const auto frames = static_cast<std::size_t>(std::ceil(last / step)) + 1;

    auto index = [](const std::vector<Turn>& turns, std::map<std::string, int>& ids) {
        for (const Turn& t : turns) ids.emplace(t.speaker, static_cast<int>(ids.size()));
    };
    std::map<std::string, int> trueIds, foundIds;
    index(truth, trueIds);
    index(found, foundIds);
    auto paint = [&](const std::vector<Turn>& turns, std::map<std::string, int>& ids) {
        std::vector<int> labels(frames, -1);
        for (const Turn& t : turns)
            for (auto f = static_cast<std::size_t>(std::ceil(t.start / step)); f < frames && f * step < t.end; ++f)
                labels[f] = ids[t.speaker];
        return labels;
    };
    std::vector<int> want = paint(truth, trueIds), got = paint(found, foundIds);
    std::vector<char> scored(frames, 1);
    for (const Turn& t : truth) {
        for (double edge : {t.start, t.end}) {
            for (std::size_t f = 0; f < frames; ++f)
                if (std::abs(f * step - edge) <= collar) scored[f] = 0;
        }
    }

    // Best mapping by trying every assignment of found speakers to true ones (a handful at most).
    const int nFound = static_cast<int>(foundIds.size());
    const int nTrue = static_cast<int>(trueIds.size());
    std::vector<int> slots(static_cast<std::size_t>(std::max(nFound, nTrue)));
    std::iota(slots.begin(), slots.end(), 0);
    double speech = 0.0;
    for (std::size_t f = 0; f < frames; ++f)
        if (scored[f] && want[f] >= 0) speech += 1.0;
    if (speech == 0.0) return 0.0;
    double best = 1e300;
    do {
        double errors = 0.0;
        for (std::size_t f = 0; f < frames; ++f) {
            if (!scored[f]) continue;
            int mapped = got[f] < 0 ? -1 : slots[static_cast<std::size_t>(got[f])];
            if (mapped >= nTrue) mapped = -2;  // a found speaker with no true partner
            if (want[f] < 0 && got[f] >= 0) errors += 1.0;
            else if (want[f] >= 0 && mapped != want[f]) errors += 1.0;
        }
        best = std::min(best, errors);
    } while (std::next_permutation(slots.begin(), slots.end()));
    return best / speech;
}

}  // namespace quorvel::diarization::testing
