#include "lm/model/KVCacheLayer.h"

#include <algorithm>
#include <cstring>

namespace quorvel::lm {

int DenseKVCacheLayer::trim(int n) {
    const int dropped = std::clamp(n, 0, offset_);
    offset_ -= dropped;
    return dropped;
}

void DenseKVCacheLayer::reserve(int positions) {
    if (positions <= capacity_) return;
    const int capacity = (positions + 255) / 256 * 256;
    const size_t perHead = size_t(capacity) * size_t(headDim_);
    std::vector<float> keys(size_t(kvHeads_) * perHead), values(size_t(kvHeads_) * perHead);
    for (int h = 0; h < kvHeads_; ++h) {
        const size_t n = size_t(offset_) * size_t(headDim_) * sizeof(float);
        if (n == 0) continue;
        std::memcpy(keys.data() + size_t(h) * perHead, key(h, 0), n);
        std::memcpy(values.data() + size_t(h) * perHead, value(h, 0), n);
    }
    keys_ = std::move(keys);
    values_ = std::move(values);
    capacity_ = capacity;
}

}  // namespace quorvel::lm
