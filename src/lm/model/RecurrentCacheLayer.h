// State of one gated-DeltaNet layer: the last inputs of its short convolution and the recurrent
// state of every value head. It holds no per-token history, so it cannot be trimmed.
#pragma once

#include <vector>

#include "lm/Runtime.h"

namespace quorvel::lm {

class RecurrentCacheLayer final : public KVCacheLayer {
public:
    RecurrentCacheLayer(int convChannels, int convHistory, int stateFloats)
        : convChannels_(convChannels),
          convHistory_(convHistory),
          conv_(size_t(convChannels) * size_t(convHistory), 0.0f),
          state_(size_t(stateFloats), 0.0f),
          nextConv_(conv_.size()),
          nextState_(state_.size()) {}

    int offset() const override { return offset_; }
    bool isTrimmable() const override { return false; }
    int trim(int) override { return 0; }

    int convChannels() const { return convChannels_; }
    int convHistory() const { return convHistory_; }
    // [history position, oldest first][channel]
    const std::vector<float>& conv() const { return conv_; }
    // [value head][value row][key column]
    const std::vector<float>& state() const { return state_; }
    // A step writes its results here; commit() makes them current, so an interrupted step leaves
    // the layer as it was.
    std::vector<float>& nextConv() { return nextConv_; }
    std::vector<float>& nextState() { return nextState_; }
    void commit(int tokens) {
        conv_.swap(nextConv_);
        state_.swap(nextState_);
        offset_ += tokens;
    }

private:
    int convChannels_, convHistory_;
    int offset_ = 0;
    std::vector<float> conv_, state_, nextConv_, nextState_;
};

}  // namespace quorvel::lm
