#include "lm/model/DeltaRule.h"

#include <algorithm>
#include <cstring>

#include "lm/model/Lanes.h"

namespace quorvel::lm::ops {
namespace {

inline Lanes8 splat(float x) { return Lanes8{x, x, x, x, x, x, x, x}; }

inline float reduce(Lanes8 acc) {
    float p[8];
    std::memcpy(p, &acc, sizeof p);
    return ((p[0] + p[4]) + (p[1] + p[5])) + ((p[2] + p[6]) + (p[3] + p[7]));
}

// R rows of one step side by side: independent chains that share the loads of k and q. A row's
// arithmetic is the same whatever R is.
template <int R>
__attribute__((always_inline)) inline void stepRows(const float* from, float* to, int cols, const float* k,
                                                    const float* q, const float* v, float decay, float beta, float* y) {
    const int whole = cols / 8 * 8;
    const size_t n = size_t(cols);
    const Lanes8 g = splat(decay);
    Lanes8 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = Lanes8{};
    for (int j = 0; j < whole; j += 8) {
        const Lanes8 kj = load8(k + j);
        for (int r = 0; r < R; ++r) {
            const Lanes8 s = load8(from + size_t(r) * n + size_t(j)) * g;
            store8(to + size_t(r) * n + size_t(j), s);
            acc[r] += s * kj;
        }
    }
    float delta[R];
    for (int r = 0; r < R; ++r) {
        float p[8];
        std::memcpy(p, &acc[r], sizeof p);
        for (int j = whole, l = 0; j < cols; ++j, ++l) {
            const float s = from[size_t(r) * n + size_t(j)] * decay;
            to[size_t(r) * n + size_t(j)] = s;
            p[l] += s * k[j];
        }
        std::memcpy(&acc[r], p, sizeof p);
        delta[r] = (v[r] - reduce(acc[r])) * beta;
        acc[r] = Lanes8{};
    }
    Lanes8 d[R];
    for (int r = 0; r < R; ++r) d[r] = splat(delta[r]);
    for (int j = 0; j < whole; j += 8) {
        const Lanes8 kj = load8(k + j), qj = load8(q + j);
        for (int r = 0; r < R; ++r) {
            float* row = to + size_t(r) * n + size_t(j);
            const Lanes8 s = load8(row) + kj * d[r];
            store8(row, s);
            acc[r] += s * qj;
        }
    }
    for (int r = 0; r < R; ++r) {
        float p[8];
        std::memcpy(p, &acc[r], sizeof p);
        for (int j = whole, l = 0; j < cols; ++j, ++l) {
            float& s = to[size_t(r) * n + size_t(j)];
            s = s + k[j] * delta[r];
            p[l] += s * q[j];
        }
        std::memcpy(&acc[r], p, sizeof p);
        y[r] = reduce(acc[r]);
    }
}

// Steps [t0, t1) of rows [i, i + R). Inlined into each clone, so it is built for its instruction set.
template <int R>
__attribute__((always_inline)) inline void rowsThrough(const float* initial, float* state, int i, int cols, int t0,
                                                       int t1, const DeltaRuleSteps& s) {
    const size_t n = size_t(cols);
    for (int t = t0; t < t1; ++t) {
        const float* from = (t == 0 ? initial : state) + size_t(i) * n;
        const size_t at = size_t(t) * s.stride;
        stepRows<R>(from, state + size_t(i) * n, cols, s.k + at, s.q + at, s.v + at + size_t(i), s.decay[t], s.beta[t],
                    s.y + size_t(t) * s.yStride + size_t(i));
    }
}

}  // namespace

QUORVEL_CLONES void deltaRuleHead(const float* initial, float* state, int rows, int cols, const DeltaRuleSteps& s) {
    // Rows never mix, so each group of rows can run through a tile of steps before the next group
    // starts: the tile's queries and keys stay in L1 and a row's state goes through L2 once per tile
    // instead of once per step.
    const int tile = std::max(1, 3072 / std::max(1, cols));
    for (int t0 = 0; t0 < s.tokens; t0 += tile) {
        const int t1 = std::min(s.tokens, t0 + tile);
        int i = 0;
        for (; i + 4 <= rows; i += 4) rowsThrough<4>(initial, state, i, cols, t0, t1, s);
        for (; i < rows; ++i) rowsThrough<1>(initial, state, i, cols, t0, t1, s);
    }
}

}  // namespace quorvel::lm::ops
