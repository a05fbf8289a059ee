// The gated delta rule of one value head, token by token: for each step t
//     S = decay_t * S;   S += beta_t * (v_t - S k_t) k_t^T;   y_t = S q_t
// with S a rows x cols matrix (a row per value dimension, a column per key dimension).
//
// A head's state keeps its rows in pairs, so that one vector holds a block of eight columns of
// both: per pair, each whole block of eight columns of the first row and then of the second, then
// the columns after the last whole block, first row then second; an odd last row is kept as it is.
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

// Where row `row`, column `col` of a rows x cols state is kept.
size_t deltaRuleStateIndex(int row, int col, int rows, int cols);

// Runs the steps from `initial` and leaves the final state in `state` (initial may equal state).
// Every row keeps its own fixed order of operations, so the result depends neither on how the
// steps are grouped into calls nor on the instruction set the code was built for.
void deltaRuleHead(const float* initial, float* state, int rows, int cols, const DeltaRuleSteps& steps);

// Starts fetching the rows of `initial` that a call reads first, so that a caller with other work
// to do before the call can have them arrive meanwhile.
void deltaRulePrefetch(const float* initial, int rows, int cols);

// The same with the code built for one instruction set, which must run on this CPU; the results
// are the same bits with every one.
enum class DeltaRuleCode { baseline, avx2, avx512 };
bool deltaRuleCodeRuns(DeltaRuleCode code);
void deltaRuleHead(DeltaRuleCode code, const float* initial, float* state, int rows, int cols,
                   const DeltaRuleSteps& steps);

}  // namespace quorvel::lm::ops
