// AVX-VNNI: vpdpbusd on 256-bit registers. Its 4-bit lanes sum the same bytes as the AVX2
// maddubs/madd pair, so both give identical results.
#include <immintrin.h>

#include <cstring>

#include "lm/kernels/KernelEntries.h"

namespace quorvel::lm::kernels {
namespace {

#include "lm/kernels/YmmKernels.inc"

struct VnniDot {
    static __m256i q4(__m256i lo, __m256i hi, const int8_t* x) {
        const __m256i xe = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
        const __m256i xo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 32));
        return _mm256_dpbusd_avx_epi32(_mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), lo, xe), hi, xo);
    }
    static __m256i q8(const uint8_t* w, const int8_t* x) {
        const auto* wv = reinterpret_cast<const __m256i*>(w);
        const auto* xv = reinterpret_cast<const __m256i*>(x);
        __m256i d = _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), _mm256_loadu_si256(wv), _mm256_loadu_si256(xv));
        return _mm256_dpbusd_avx_epi32(d, _mm256_loadu_si256(wv + 1), _mm256_loadu_si256(xv + 1));
    }
};

}  // namespace

void matmulAvxVnniQ4(const QuantizedMatrix& w, const QuantizedActivations& x, int r0, int r1, float* y, size_t ldy) {
    ymmMatmul<VnniDot, 4>(w, x, r0, r1, y, ldy);
}

void matmulAvxVnniQ8(const QuantizedMatrix& w, const QuantizedActivations& x, int r0, int r1, float* y, size_t ldy) {
    ymmMatmul<VnniDot, 8>(w, x, r0, r1, y, ldy);
}

}  // namespace quorvel::lm::kernels
