#include "lm/model/DeltaRule.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "lm/model/Lanes.h"

namespace quorvel::lm::ops {
namespace {

inline Lanes8 splat(float x) { return Lanes8{x, x, x, x, x, x, x, x}; }

inline float reduce(Lanes8 acc) {
    float p[8];
    std::memcpy(p, &acc, sizeof p);
    return ((p[0] + p[4]) + (p[1] + p[5])) + ((p[2] + p[6]) + (p[3] + p[7]));
}

// The final state of a call goes to memory with non-temporal stores where the rows allow: the
// next step reads it only after every other layer has gone through the caches, so fetching its
// lines before overwriting them would only add traffic.
#if defined(__x86_64__)
constexpr bool canStream = true;
inline void streamStore8(float* p, Lanes8 v) {
    __m128 half[2];
    std::memcpy(half, &v, sizeof v);
    _mm_stream_ps(p, half[0]);
    _mm_stream_ps(p + 4, half[1]);
}
inline void streamFence() { _mm_sfence(); }
#else
constexpr bool canStream = false;
inline void streamStore8(float* p, Lanes8 v) { store8(p, v); }
inline void streamFence() {}
#endif

constexpr int prefetchGroups = 2;
inline void prefetchRow(const float* row, int cols) {
    const char* p = reinterpret_cast<const char*>(row);
    for (size_t b = 0; b < size_t(cols) * sizeof(float); b += 64) __builtin_prefetch(p + b, 0, 3);
}

// R rows of one step side by side: independent chains that share the loads of k and q. A row's
// arithmetic is the same whatever R is. The decayed state is not stored between the two passes:
// the second pass decays the row again (the same rounding), so each element is stored once.
template <int R, bool Stream>
__attribute__((always_inline)) inline void stepRows(const float* from, float* to, int cols, const float* k,
                                                    const float* q, const float* v, float decay, float beta, float* y) {
    const int whole = cols / 8 * 8;
    const size_t n = size_t(cols);
    const Lanes8 g = splat(decay);
    Lanes8 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = Lanes8{};
    for (int j = 0; j < whole; j += 8) {
        const Lanes8 kj = load8(k + j);
        for (int r = 0; r < R; ++r) acc[r] += (load8(from + size_t(r) * n + size_t(j)) * g) * kj;
    }
    float delta[R];
    for (int r = 0; r < R; ++r) {
        float p[8];
        std::memcpy(p, &acc[r], sizeof p);
        for (int j = whole, l = 0; j < cols; ++j, ++l) p[l] += (from[size_t(r) * n + size_t(j)] * decay) * k[j];
        std::memcpy(&acc[r], p, sizeof p);
        delta[r] = (v[r] - reduce(acc[r])) * beta;
        acc[r] = Lanes8{};
    }
    Lanes8 d[R];
    for (int r = 0; r < R; ++r) d[r] = splat(delta[r]);
    for (int j = 0; j < whole; j += 8) {
        const Lanes8 kj = load8(k + j), qj = load8(q + j);
        for (int r = 0; r < R; ++r) {
            const Lanes8 s = load8(from + size_t(r) * n + size_t(j)) * g + kj * d[r];
            if constexpr (Stream) streamStore8(to + size_t(r) * n + size_t(j), s);
            else store8(to + size_t(r) * n + size_t(j), s);
            acc[r] += s * qj;
        }
    }
    for (int r = 0; r < R; ++r) {
        float p[8];
        std::memcpy(p, &acc[r], sizeof p);
        for (int j = whole, l = 0; j < cols; ++j, ++l) {
            const float s = from[size_t(r) * n + size_t(j)] * decay + k[j] * delta[r];
            to[size_t(r) * n + size_t(j)] = s;
            p[l] += s * q[j];
        }
        std::memcpy(&acc[r], p, sizeof p);
        y[r] = reduce(acc[r]);
    }
}

// Steps [t0, t1) of rows [i, i + R); the call's last step streams its state when `stream`.
// Inlined into each clone, so it is built for its instruction set.
template <int R>
__attribute__((always_inline)) inline void rowsThrough(const float* initial, float* state, int i, int cols, int t0,
                                                       int t1, bool stream, const DeltaRuleSteps& s) {
    const size_t n = size_t(cols);
    for (int t = t0; t < t1; ++t) {
        const float* from = (t == 0 ? initial : state) + size_t(i) * n;
        const size_t at = size_t(t) * s.stride;
        float* to = state + size_t(i) * n;
        const float *k = s.k + at, *q = s.q + at, *v = s.v + at + size_t(i);
        float* y = s.y + size_t(t) * s.yStride + size_t(i);
        if (stream && t == s.tokens - 1) stepRows<R, true>(from, to, cols, k, q, v, s.decay[t], s.beta[t], y);
        else stepRows<R, false>(from, to, cols, k, q, v, s.decay[t], s.beta[t], y);
    }
}

}  // namespace

QUORVEL_CLONES void deltaRuleHead(const float* initial, float* state, int rows, int cols, const DeltaRuleSteps& s) {
    // Rows never mix, so each group of rows can run through a tile of steps before the next group
    // starts: the tile's queries and keys stay in L1 and a row's state goes through L2 once per tile
    // instead of once per step.
    const int tile = std::max(1, 3072 / std::max(1, cols));
    // Non-temporal stores need every row 16-byte aligned.
    const bool stream = canStream && cols % 4 == 0 && reinterpret_cast<uintptr_t>(state) % 16 == 0;
    for (int t0 = 0; t0 < s.tokens; t0 += tile) {
        const int t1 = std::min(s.tokens, t0 + tile);
        int i = 0;
        for (; i + 4 <= rows; i += 4) {
            // The initial state comes from memory: the rows two groups ahead are fetched while this
            // group computes (the first groups all at once), which the hardware alone did not do
            // soon enough.
            if (t0 == 0) {
                for (int r = i == 0 ? 0 : i + 4 * prefetchGroups; r < std::min(rows, i + 4 * (prefetchGroups + 1)); ++r)
                    prefetchRow(initial + size_t(r) * size_t(cols), cols);
            }
            rowsThrough<4>(initial, state, i, cols, t0, t1, stream, s);
        }
        for (; i < rows; ++i) rowsThrough<1>(initial, state, i, cols, t0, t1, stream, s);
    }
    if (stream) streamFence();
}

}  // namespace quorvel::lm::ops
