#include "lm/model/KVCacheLayer.h"

#include <algorithm>
#include <cstring>

#include "lm/Numeric.h"

namespace quorvel::lm {

int DenseKVCacheLayer::trim(int n) {
    const int dropped = std::clamp(n, 0, offset_);
    offset_ -= dropped;
    return dropped;
}

void DenseKVCacheLayer::store(int head, int position, const float* key, const float* value) {
    uint16_t* k = keys_.data() + index(head, position);
    uint16_t* v = values_.data() + index(head, position);
    for (int i = 0; i < headDim_; ++i) {
        k[i] = floatToBf16(key[i]);
        v[i] = floatToBf16(value[i]);
    }
}

void DenseKVCacheLayer::reserve(int positions) {
    if (positions <= capacity_) return;
    const int capacity = (positions + 255) / 256 * 256;
    const size_t perHead = size_t(capacity) * size_t(headDim_);
    std::vector<uint16_t> keys(size_t(kvHeads_) * perHead), values(size_t(kvHeads_) * perHead);
    for (int h = 0; h < kvHeads_; ++h) {
        const size_t n = size_t(offset_) * size_t(headDim_) * sizeof(uint16_t);
        if (n == 0) continue;
        std::memcpy(keys.data() + size_t(h) * perHead, key(h, 0), n);
        std::memcpy(values.data() + size_t(h) * perHead, value(h, 0), n);
    }
    keys_ = std::move(keys);
    values_ = std::move(values);
    capacity_ = capacity;
}

}  // namespace quorvel::lm
