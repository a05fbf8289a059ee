// AVX-VNNI: vpdpbusd on 256-bit registers.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "lm/kernels/KernelEntries.h"

namespace quorvel::lm::kernels {
namespace {

#include "lm/kernels/YmmKernels.inc"

struct VnniDot {
    static __m256i accumulate4(__m256i d, __m256i w, __m256i x) { return _mm256_dpbusd_avx_epi32(d, w, x); }
    static __m256i accumulate8(__m256i d, __m256i w, __m256i x) { return _mm256_dpbusd_avx_epi32(d, w, x); }
};

}  // namespace

void matmulAvxVnni(const QuantizedMatrix& w, const QuantizedActivations& x, int r0, int r1, float* y, size_t ldy) {
    ymmMatmul<VnniDot>(w, x, r0, r1, y, ldy);
}

}  // namespace quorvel::lm::kernels
