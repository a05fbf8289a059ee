// AVX-512 VNNI: one 512-bit register holds two 4-bit groups (lanes 0-7 the first, 8-15 the
// second), matched by the nibblePair activation layout; 8-bit weights take one group per register.
#include <immintrin.h>

#include <cstring>

#include "lm/kernels/KernelEntries.h"

namespace quorvel::lm::kernels {
namespace {

// Nothing here may call an inline function defined outside this namespace (see YmmKernels.inc).
template <ScaleFormat F> inline float scalarAt(const void* p, size_t i) {
    if constexpr (F == ScaleFormat::bf16) {
        uint16_t h;
        std::memcpy(&h, static_cast<const uint8_t*>(p) + 2 * i, 2);
        uint32_t bits = uint32_t(h) << 16;
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    } else {
        float f;
        std::memcpy(&f, static_cast<const uint8_t*>(p) + 4 * i, 4);
        return f;
    }
}

template <ScaleFormat F> inline __m512 load16(const void* p, size_t i) {
    if constexpr (F == ScaleFormat::bf16) {
        __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(static_cast<const uint8_t*>(p) + 2 * i));
        return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
    } else {
        return _mm512_loadu_ps(reinterpret_cast<const float*>(static_cast<const uint8_t*>(p) + 4 * i));
    }
}

template <ScaleFormat F, int TB>
inline void addBiases(const QuantizedMatrix& w, size_t base, int groups, const float* const* xsum, __m512* acc) {
    int g = 0;
    for (; g + 16 <= groups; g += 16) {
        const __m512 b = load16<F>(w.biases, base + size_t(g));
        for (int t = 0; t < TB; ++t) acc[t] = _mm512_fmadd_ps(b, _mm512_loadu_ps(xsum[t] + g), acc[t]);
    }
    if (g < groups) {
        alignas(64) float tail[16] = {};
        for (int k = 0; g + k < groups; ++k) tail[k] = scalarAt<F>(w.biases, base + size_t(g + k));
        const __m512 b = _mm512_load_ps(tail);
        for (int t = 0; t < TB; ++t) acc[t] = _mm512_fmadd_ps(b, _mm512_loadu_ps(xsum[t] + g), acc[t]);
    }
}

template <ScaleFormat F, int TB>
void q4Rows(const QuantizedMatrix& w, const QuantizedActivations& x, int t0, int r0, int r1, float* y, size_t ldy) {
    const int groups = w.groups();
    const int pairs = groups / 2;
    const size_t rowBytes = w.rowBytes();
    const __m512i lowNibbles = _mm512_set1_epi8(0x0f);
    const int8_t* xr[TB];
    const float* xs[TB];
    const float* xp[TB];
    const float* xsum[TB];
    for (int t = 0; t < TB; ++t) {
        xr[t] = x.row(t0 + t);
        xs[t] = x.scaleRow(t0 + t);
        xp[t] = x.pairScaleRow(t0 + t);
        xsum[t] = x.sumRow(t0 + t);
    }
    for (int r = r0; r < r1; ++r) {
        const uint8_t* wr = w.packed + size_t(r) * rowBytes;
        const size_t base = size_t(r) * size_t(groups);
        __m512 acc[TB];
        for (int t = 0; t < TB; ++t) acc[t] = _mm512_setzero_ps();
        for (int p = 0; p < pairs; ++p) {
            const __m512i wv = _mm512_loadu_si512(wr + 64 * size_t(p));
            const __m512i lo = _mm512_and_si512(wv, lowNibbles);
            const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(wv, 4), lowNibbles);
            const __m512 ws = _mm512_insertf32x8(_mm512_set1_ps(scalarAt<F>(w.scales, base + size_t(2 * p))),
                                                 _mm256_set1_ps(scalarAt<F>(w.scales, base + size_t(2 * p + 1))), 1);
            for (int t = 0; t < TB; ++t) {
                const int8_t* xq = xr[t] + 128 * size_t(p);
                __m512i d = _mm512_dpbusd_epi32(_mm512_setzero_si512(), lo, _mm512_loadu_si512(xq));
                d = _mm512_dpbusd_epi32(d, hi, _mm512_loadu_si512(xq + 64));
                const __m512 s = _mm512_mul_ps(ws, _mm512_loadu_ps(xp[t] + 16 * size_t(p)));
                acc[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(d), s, acc[t]);
            }
        }
        if (groups % 2 != 0) {
            const int g = groups - 1;
            const __m256i lowNibbles256 = _mm256_set1_epi8(0x0f);
            const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wr + 32 * size_t(g)));
            const __m256i lo = _mm256_and_si256(wv, lowNibbles256);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(wv, 4), lowNibbles256);
            const float ws = scalarAt<F>(w.scales, base + size_t(g));
            for (int t = 0; t < TB; ++t) {
                const int8_t* xq = xr[t] + 128 * size_t(pairs);
                __m256i d = _mm256_dpbusd_epi32(_mm256_setzero_si256(), lo,
                                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq)));
                d = _mm256_dpbusd_epi32(d, hi, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 32)));
                acc[t] = _mm512_fmadd_ps(_mm512_zextps256_ps512(_mm256_cvtepi32_ps(d)),
                                         _mm512_zextps256_ps512(_mm256_set1_ps(ws * xs[t][g])), acc[t]);
            }
        }
        addBiases<F, TB>(w, base, groups, xsum, acc);
        for (int t = 0; t < TB; ++t) y[size_t(t0 + t) * ldy + size_t(r)] = _mm512_reduce_add_ps(acc[t]);
    }
}

template <ScaleFormat F, int TB>
void q8Rows(const QuantizedMatrix& w, const QuantizedActivations& x, int t0, int r0, int r1, float* y, size_t ldy) {
    const int groups = w.groups();
    const size_t rowBytes = w.rowBytes();
    const int8_t* xr[TB];
    const float* xs[TB];
    const float* xsum[TB];
    for (int t = 0; t < TB; ++t) {
        xr[t] = x.row(t0 + t);
        xs[t] = x.scaleRow(t0 + t);
        xsum[t] = x.sumRow(t0 + t);
    }
    for (int r = r0; r < r1; ++r) {
        const uint8_t* wr = w.packed + size_t(r) * rowBytes;
        const size_t base = size_t(r) * size_t(groups);
        __m512 acc[TB];
        for (int t = 0; t < TB; ++t) acc[t] = _mm512_setzero_ps();
        for (int g = 0; g < groups; ++g) {
            const __m512i wv = _mm512_loadu_si512(wr + 64 * size_t(g));
            const float ws = scalarAt<F>(w.scales, base + size_t(g));
            for (int t = 0; t < TB; ++t) {
                const __m512i d = _mm512_dpbusd_epi32(_mm512_setzero_si512(), wv,
                                                      _mm512_loadu_si512(xr[t] + 64 * size_t(g)));
                acc[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(d), _mm512_set1_ps(ws * xs[t][g]), acc[t]);
            }
        }
        addBiases<F, TB>(w, base, groups, xsum, acc);
        for (int t = 0; t < TB; ++t) y[size_t(t0 + t) * ldy + size_t(r)] = _mm512_reduce_add_ps(acc[t]);
    }
}


template <ScaleFormat F, int TB> struct Q4 {
    static void run(const QuantizedMatrix& w, const QuantizedActivations& x, int t0, int r0, int r1, float* y,
                    size_t ldy) {
        q4Rows<F, TB>(w, x, t0, r0, r1, y, ldy);
    }
};
template <ScaleFormat F, int TB> struct Q8 {
    static void run(const QuantizedMatrix& w, const QuantizedActivations& x, int t0, int r0, int r1, float* y,
                    size_t ldy) {
        q8Rows<F, TB>(w, x, t0, r0, r1, y, ldy);
    }
};

template <template <ScaleFormat, int> class K, ScaleFormat F>
void byTokens(const QuantizedMatrix& w, const QuantizedActivations& x, int r0, int r1, float* y, size_t ldy) {
    int t0 = 0;
    for (; t0 + 8 <= x.tokens; t0 += 8) K<F, 8>::run(w, x, t0, r0, r1, y, ldy);
    switch (x.tokens - t0) {
    case 7: K<F, 7>::run(w, x, t0, r0, r1, y, ldy); break;
    case 6: K<F, 6>::run(w, x, t0, r0, r1, y, ldy); break;
    case 5: K<F, 5>::run(w, x, t0, r0, r1, y, ldy); break;
    case 4: K<F, 4>::run(w, x, t0, r0, r1, y, ldy); break;
    case 3: K<F, 3>::run(w, x, t0, r0, r1, y, ldy); break;
    case 2: K<F, 2>::run(w, x, t0, r0, r1, y, ldy); break;
    case 1: K<F, 1>::run(w, x, t0, r0, r1, y, ldy); break;
    default: break;
    }
}

template <template <ScaleFormat, int> class K>
void byFormat(const QuantizedMatrix& w, const QuantizedActivations& x, int r0, int r1, float* y, size_t ldy) {
    if (w.scaleFormat == ScaleFormat::bf16) byTokens<K, ScaleFormat::bf16>(w, x, r0, r1, y, ldy);
    else byTokens<K, ScaleFormat::f32>(w, x, r0, r1, y, ldy);
}

}  // namespace

void matmulAvx512VnniQ4(const QuantizedMatrix& w, const QuantizedActivations& x, int r0, int r1, float* y,
                        size_t ldy) {
    byFormat<Q4>(w, x, r0, r1, y, ldy);
}

void matmulAvx512VnniQ8(const QuantizedMatrix& w, const QuantizedActivations& x, int r0, int r1, float* y,
                        size_t ldy) {
    byFormat<Q8>(w, x, r0, r1, y, ldy);
}

}  // namespace quorvel::lm::kernels
