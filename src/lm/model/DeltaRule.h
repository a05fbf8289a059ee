// The gated delta rule of one value head, token by token: for each step t
//     S = decay_t * S;   S += beta_t * (v_t - S k_t) k_t^T;   y_t = S q_t
// with S a rows x cols matrix (a row per value dimension, a column per key dimension).
#pragma once

#include <cstddef>

namespace quorvel::lm::ops {

struct DeltaRuleSteps {
    int tokens = 0;
    const float* q = nullptr;  // token t at q + t * stride, cols floats; k likewise
    const float* k = nullptr;
    const float* v = nullptr;  // rows floats
    size_t stride = 0;
    const float* decay = nullptr;  // one per token
    const float* beta = nullptr;
    float* y = nullptr;  // rows floats at y + t * yStride
    size_t yStride = 0;
};

// Runs the steps from `initial` and leaves the final state in `state` (initial may equal state).
// Every row keeps its own fixed order of operations, so the result depends neither on how the
// steps are grouped into calls nor on the instruction set the code was built for.
void deltaRuleHead(const float* initial, float* state, int rows, int cols, const DeltaRuleSteps& steps);

}  // namespace quorvel::lm::ops
