/*
 * Builds the whole merge tree first and cuts it afterwards. Pairwise distances fill a condensed
 * table, a nearest-neighbour chain joins clusters until one is left and records each join, and the
 * joins are then sorted and replayed through a union-find up to the threshold. The table is
 * overwritten while the chain runs, so a join has to carry its own distance to the later cut.
 */
#include "diarization/Clustering.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace quorvel::diarization {
namespace {

// Upper triangle of a symmetric matrix, stored row by row. With n = 4 the pair (1, 3) lands at 4 -
// 1 + 1 = 4, after three values of row 0 and the pair (1, 2). The diagonal has no cell, so i and j
// must differ.
class Condensed {
public:
    explicit Condensed(std::size_t n) : n_(n), values_(n * (n - 1) / 2) {}
    float& at(std::size_t i, std::size_t j) {
        if (i > j) std::swap(i, j);
        return values_[i * n_ - i * (i + 1) / 2 + (j - i - 1)];
    }

private:
    std::size_t n_;
    std::vector<float> values_;
};

struct Merge {
    float distance;
    std::size_t a;
    std::size_t b;
};

std::size_t findRoot(std::vector<std::size_t>& parent, std::size_t i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

}  // namespace

std::vector<int> clusterAverageLinkage(const std::vector<float>& vectors, std::size_t count, int dims,
                                       double threshold) {
    std::vector<int> labels(count, 0);
    if (count < 2) return labels;

    Condensed distance(count);
    const auto d = static_cast<std::size_t>(dims);
    for (std::size_t i = 0; i < count; ++i) {
        const float* a = vectors.data() + i * d;
        for (std::size_t j = i + 1; j < count; ++j) {
            const float* b = vectors.data() + j * d;
            float dot = 0.0f;
            for (std::size_t k = 0; k < d; ++k) dot += a[k] * b[k];
            distance.at(i, j) = 1.0f - dot;
        }
    }

    // Nearest-neighbour chain: valid for average linkage, which is reducible.
    std::vector<char> active(count, 1);
    std::vector<double> size(count, 1.0);
    std::vector<std::size_t> chain;
    std::vector<Merge> merges;
    merges.reserve(count - 1);
    std::size_t remaining = count;
    std::size_t firstActive = 0;
    while (remaining > 1) {
        if (chain.empty()) {
            while (!active[firstActive]) ++firstActive;
            chain.push_back(firstActive);
        }
        std::size_t a = chain.back();
        bool hasPrevious = chain.size() >= 2;
        std::size_t best = hasPrevious ? chain[chain.size() - 2] : count;
        // Starting from the previous chain element, with a strict comparison below, lets it win
        // ties; otherwise equal distances could keep the chain going round.
        float bestDistance = hasPrevious ? distance.at(a, best) : std::numeric_limits<float>::infinity();
        for (std::size_t c = 0; c < count; ++c) {
            if (!active[c] || c == a) continue;
            float value = distance.at(a, c);
            if (value < bestDistance) {
                bestDistance = value;
                best = c;
            }
        }
        if (!hasPrevious || best != chain[chain.size() - 2]) {
            chain.push_back(best);
            continue;
        }
        // Here a and best are each other's nearest neighbour. Only these two leave the chain;
        // reducibility keeps the rest of it valid.
        chain.pop_back();
        chain.pop_back();
        merges.push_back({bestDistance, a, best});
        // Lance-Williams update for average linkage; the merged cluster lives on at `best`.
        for (std::size_t k = 0; k < count; ++k) {
            if (!active[k] || k == a || k == best) continue;
            distance.at(best, k) = static_cast<float>(
                (size[a] * distance.at(a, k) + size[best] * distance.at(best, k)) / (size[a] + size[best]));
        }
        size[best] += size[a];
        active[a] = 0;
        --remaining;
    }

    // The chain finds joins out of distance order, so they must be sorted before the cut can stop
    // at the first one that is too far.
    std::stable_sort(merges.begin(), merges.end(),
                     [](const Merge& x, const Merge& y) { return x.distance < y.distance; });
    std::vector<std::size_t> parent(count);
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    for (const Merge& merge : merges) {
        // A join at exactly the threshold still counts.
        if (merge.distance > threshold) break;
        parent[findRoot(parent, merge.a)] = findRoot(parent, merge.b);
    }
    std::vector<int> labelOfRoot(count, -1);
    int next = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t root = findRoot(parent, i);
        if (labelOfRoot[root] < 0) labelOfRoot[root] = next++;
        labels[i] = labelOfRoot[root];
    }
    return labels;
}

}  // namespace quorvel::diarization
