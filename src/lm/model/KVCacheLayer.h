// Keys and values of one attention layer in bf16 (half the memory of f32, the precision MLX keeps
// them in), [kv head][position][head dim], growing in steps of 256 positions. Always trimmable.
#pragma once

#include <cstdint>
#include <vector>

#include "lm/Runtime.h"

namespace quorvel::lm {

class DenseKVCacheLayer final : public KVCacheLayer {
public:
    DenseKVCacheLayer(int kvHeads, int headDim) : kvHeads_(kvHeads), headDim_(headDim) {}

    int offset() const override { return offset_; }
    bool isTrimmable() const override { return true; }
    int trim(int n) override;

    int kvHeads() const { return kvHeads_; }
    int headDim() const { return headDim_; }
    // Makes room for positions up to `positions` (exclusive), keeping what is held.
    void reserve(int positions);
    // Rounds one head's key and value (headDim floats each) to bf16 at `position`.
    void store(int head, int position, const float* key, const float* value);
    const uint16_t* key(int head, int position) const { return keys_.data() + index(head, position); }
    const uint16_t* value(int head, int position) const { return values_.data() + index(head, position); }
    void advance(int n) { offset_ += n; }
    size_t byteSize() const { return (keys_.size() + values_.size()) * sizeof(uint16_t); }

private:
    size_t index(int head, int position) const {
        return (size_t(head) * size_t(capacity_) + size_t(position)) * size_t(headDim_);
    }
    int kvHeads_, headDim_;
    int capacity_ = 0;
    int offset_ = 0;
    std::vector<uint16_t> keys_, values_;
};

}  // namespace quorvel::lm
