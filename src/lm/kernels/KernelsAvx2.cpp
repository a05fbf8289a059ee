// AVX2 baseline: maddubs + madd. 4-bit products cannot saturate (2 * 15 * 127 < 32768); 8-bit
// weights are split into their low 7 bits and their top bit so they cannot either.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "lm/kernels/KernelEntries.h"

namespace quorvel::lm::kernels {
namespace {

#include "lm/kernels/YmmKernels.inc"

struct Avx2Dot {
    static __m256i accumulate4(__m256i d, __m256i w, __m256i x) {
        return _mm256_add_epi32(d, _mm256_madd_epi16(_mm256_maddubs_epi16(w, x), _mm256_set1_epi16(1)));
    }
    static __m256i accumulate8(__m256i d, __m256i w, __m256i x) {
        const __m256i low = _mm256_and_si256(w, _mm256_set1_epi8(0x7f));
        const __m256i top = _mm256_and_si256(_mm256_srli_epi16(w, 7), _mm256_set1_epi8(1));
        d = _mm256_add_epi32(d, _mm256_madd_epi16(_mm256_maddubs_epi16(low, x), _mm256_set1_epi16(1)));
        return _mm256_add_epi32(d, _mm256_madd_epi16(_mm256_maddubs_epi16(top, x), _mm256_set1_epi16(128)));
    }
};

}  // namespace

void matmulAvx2(const QuantizedMatrix& w, const QuantizedActivations& x, int r0, int r1, float* y, size_t ldy) {
    ymmMatmul<Avx2Dot>(w, x, r0, r1, y, ldy);
}

}  // namespace quorvel::lm::kernels
