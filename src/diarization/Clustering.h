#pragma once

#include <cstddef>
#include <vector>

namespace quorvel::diarization {

// Average-linkage agglomerative clustering on cosine distance, cut at `threshold`.
// `vectors` holds `count` unit vectors of `dims` values each. Returns one label per vector,
// numbered 0.. in order of first appearance. O(count²) time and count²/2 floats of memory.
std::vector<int> clusterAverageLinkage(const std::vector<float>& vectors, std::size_t count, int dims,
                                       double threshold);

}  // namespace quorvel::diarization
