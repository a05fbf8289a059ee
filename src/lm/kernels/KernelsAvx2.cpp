// AVX2 baseline: maddubs for 4-bit weights (no saturation: 2 * 15 * 127 fits), widening madd for 8-bit.
#include <immintrin.h>

#include <cstring>

#include "lm/kernels/KernelEntries.h"

namespace quorvel::lm::kernels {
namespace {

#include "lm/kernels/YmmKernels.inc"

struct Avx2Dot {
    static __m256i q4(__m256i lo, __m256i hi, const int8_t* x) {
        const __m256i xe = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
        const __m256i xo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 32));
        const __m256i p = _mm256_add_epi16(_mm256_maddubs_epi16(lo, xe), _mm256_maddubs_epi16(hi, xo));
        return _mm256_madd_epi16(p, _mm256_set1_epi16(1));
    }
    static __m256i q8(const uint8_t* w, const int8_t* x) {
        __m256i sum = _mm256_setzero_si256();
        for (int i = 0; i < 4; ++i) {
            const __m256i wq = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 16 * i)));
            const __m256i xq = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 16 * i)));
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(wq, xq));
        }
        return sum;
    }
};

}  // namespace

void matmulAvx2Q4(const QuantizedMatrix& w, const QuantizedActivations& x, int r0, int r1, float* y, size_t ldy) {
    ymmMatmul<Avx2Dot, 4>(w, x, r0, r1, y, ldy);
}

void matmulAvx2Q8(const QuantizedMatrix& w, const QuantizedActivations& x, int r0, int r1, float* y, size_t ldy) {
    ymmMatmul<Avx2Dot, 8>(w, x, r0, r1, y, ldy);
}

}  // namespace quorvel::lm::kernels
