#include "lm/model/Ops.h"

// Lanes8 values never cross a function boundary compiled for a different instruction set.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <cmath>
#include <cstdint>
#include <cstring>

// Plain loops with eight independent partial sums: the compiler may vectorise them at any width
// without changing a single rounding. Built for AVX2 and for the baseline, picked at load time.
// Not under the sanitizers: the pick (an ifunc resolver) runs before their runtime is set up.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(__clang__)
#define QUORVEL_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUORVEL_CLONES
#endif

namespace quorvel::lm::ops {

QUORVEL_CLONES void rmsNorm(const float* x, const float* weight, float* out, int n, float eps) {
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += double(x[i]) * double(x[i]);
    const float inverse = float(1.0 / std::sqrt(sum / double(n) + double(eps)));
    if (weight) {
        for (int i = 0; i < n; ++i) out[i] = x[i] * inverse * weight[i];
    } else {
        for (int i = 0; i < n; ++i) out[i] = x[i] * inverse;
    }
}

static inline float fastExpInline(float x);

typedef float Lanes8 __attribute__((vector_size(32)));

typedef uint32_t Words8 __attribute__((vector_size(32)));

static inline Lanes8 load8(const float* p) {
    Lanes8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// bf16 is the high half of an f32: widening is exact.
static inline Lanes8 load8(const uint16_t* p) {
    Words8 w = {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]};
    w <<= 16;
    Lanes8 v;
    std::memcpy(&v, &w, sizeof v);
    return v;
}

static inline float widen(uint16_t h) {
    const uint32_t bits = uint32_t(h) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

QUORVEL_CLONES void attendOne(const float* q, const uint16_t* keys, const uint16_t* values, int n, int headDim,
                              float scale, float* scratch, float* out) {
    const int whole = headDim / 8 * 8;
    auto finish = [&](Lanes8 acc, const uint16_t* k) {
        float partial[8];
        std::memcpy(partial, &acc, sizeof partial);
        for (int i = whole, l = 0; i < headDim; ++i, ++l) partial[l] += q[i] * widen(k[i]);
        return (((partial[0] + partial[4]) + (partial[1] + partial[5])) +
                ((partial[2] + partial[6]) + (partial[3] + partial[7]))) *
               scale;
    };
    // Four positions at a time: four independent chains, each in the same order as one alone.
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        const uint16_t* k = keys + size_t(j) * size_t(headDim);
        const size_t h = size_t(headDim);
        Lanes8 a0 = {}, a1 = {}, a2 = {}, a3 = {};
        for (int i = 0; i < whole; i += 8) {
            const Lanes8 qv = load8(q + i);
            a0 += qv * load8(k + i);
            a1 += qv * load8(k + h + i);
            a2 += qv * load8(k + 2 * h + i);
            a3 += qv * load8(k + 3 * h + i);
        }
        scratch[j] = finish(a0, k);
        scratch[j + 1] = finish(a1, k + h);
        scratch[j + 2] = finish(a2, k + 2 * h);
        scratch[j + 3] = finish(a3, k + 3 * h);
    }
    for (; j < n; ++j) {
        const uint16_t* k = keys + size_t(j) * size_t(headDim);
        Lanes8 acc = {};
        for (int i = 0; i < whole; i += 8) acc += load8(q + i) * load8(k + i);
        scratch[j] = finish(acc, k);
    }
    float maximum = -3.4e38f;
    for (j = 0; j < n; ++j) maximum = scratch[j] > maximum ? scratch[j] : maximum;
    float sum = 0;
    for (int j = 0; j < n; ++j) {
        const float e = fastExpInline(scratch[j] - maximum);
        scratch[j] = e;
        sum += e;
    }
    const float inverse = 1.0f / sum;
    // Slices of 32 outputs held in registers, each accumulated over every position in order.
    int d0 = 0;
    for (; d0 + 32 <= headDim; d0 += 32) {
        Lanes8 a0 = {}, a1 = {}, a2 = {}, a3 = {};
        for (int j = 0; j < n; ++j) {
            const uint16_t* v = values + size_t(j) * size_t(headDim) + d0;
            const Lanes8 p = {scratch[j], scratch[j], scratch[j], scratch[j],
                              scratch[j], scratch[j], scratch[j], scratch[j]};
            a0 += p * load8(v);
            a1 += p * load8(v + 8);
            a2 += p * load8(v + 16);
            a3 += p * load8(v + 24);
        }
        const Lanes8 inv = {inverse, inverse, inverse, inverse, inverse, inverse, inverse, inverse};
        a0 *= inv;
        a1 *= inv;
        a2 *= inv;
        a3 *= inv;
        std::memcpy(out + d0, &a0, 32);
        std::memcpy(out + d0 + 8, &a1, 32);
        std::memcpy(out + d0 + 16, &a2, 32);
        std::memcpy(out + d0 + 24, &a3, 32);
    }
    for (int d = d0; d < headDim; ++d) {
        float acc = 0;
        for (int j = 0; j < n; ++j) acc += scratch[j] * widen(values[size_t(j) * size_t(headDim) + size_t(d)]);
        out[d] = acc * inverse;
    }
}

// exp with a relative error below 2e-7 over the float range; 0 below -87.5.
static inline float fastExpInline(float x) {
    if (x < -87.5f) return 0.0f;
    if (x > 88.5f) x = 88.5f;
    // exp(x) = 2^n * exp(r), |r| <= ln2/2
    const float n = std::nearbyint(x * 1.44269504088896341f);
    const float r = (x - n * 0.693145751953125f) - n * 1.428606765330187045e-06f;
    float p = 1.0f / 5040.0f;
    p = p * r + 1.0f / 720.0f;
    p = p * r + 1.0f / 120.0f;
    p = p * r + 1.0f / 24.0f;
    p = p * r + 1.0f / 6.0f;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    int32_t e = int32_t(n) + 127;
    float result;
    if (e <= 0) {  // subnormal result
        uint32_t bits = uint32_t(e + 64) << 23;
        float s;
        std::memcpy(&s, &bits, 4);
        result = p * s * 5.42101086242752217e-20f;  // 2^-64
    } else {
        uint32_t bits = uint32_t(e) << 23;
        float s;
        std::memcpy(&s, &bits, 4);
        result = p * s;
    }
    return result;
}

void swiglu(const float* gate, const float* up, float* out, int n) {
    for (int i = 0; i < n; ++i) {
        const float g = gate[i];
        out[i] = g / (1.0f + fastExpInline(-g)) * up[i];
    }
}

void ropeRotateHalf(float* head, const float* cosines, const float* sines, int headDim) {
    const int half = headDim / 2;
    for (int i = 0; i < half; ++i) {
        const float a = head[i], b = head[i + half];
        head[i] = a * cosines[i] - b * sines[i];
        head[i + half] = b * cosines[i] + a * sines[i];
    }
}

}  // namespace quorvel::lm::ops
