#include "lm/model/Ops.h"

#include <cmath>
#include <cstdint>
#include <cstring>

// Plain loops with eight independent partial sums: the compiler may vectorise them at any width
// without changing a single rounding. Built for AVX2 and for the baseline, picked at load time.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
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

QUORVEL_CLONES float dot(const float* a, const float* b, int n) {
    float partial[8] = {};
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int l = 0; l < 8; ++l) partial[l] += a[i + l] * b[i + l];
    for (int l = 0; i < n; ++i, ++l) partial[l] += a[i] * b[i];
    return ((partial[0] + partial[4]) + (partial[1] + partial[5])) + ((partial[2] + partial[6]) + (partial[3] + partial[7]));
}

QUORVEL_CLONES void axpy(float a, const float* x, float* y, int n) {
    for (int i = 0; i < n; ++i) y[i] += a * x[i];
}

float fastExp(float x) {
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
        out[i] = g / (1.0f + fastExp(-g)) * up[i];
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
