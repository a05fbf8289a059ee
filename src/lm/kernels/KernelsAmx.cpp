// AMX-INT8 for prompts: 16x16 int32 tiles of exact group dots (tdpbsud: int8 tokens x uint8
// weights, one group of 64 per tile product), then the same scaling step as every other kernel.
// Weight lines of the interleaved layout are B-tile rows as they are (8-bit) or after splitting
// nibbles (4-bit). Few tokens go to the AVX-512 kernel, which gives the same bits.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "lm/kernels/KernelEntries.h"

namespace quorvel::lm::kernels {
namespace {

#include "lm/kernels/ZmmKernels.inc"

struct alignas(64) TileConfig {
    uint8_t palette = 1;
    uint8_t startRow = 0;
    uint8_t reserved[14] = {};
    uint16_t colsb[16] = {};
    uint8_t rows[16] = {};
};

constexpr int minimumTokens = 16;

// Tiles 0-1: tokens (A), 2-3: weights (B), 4-7: products (C); all 16 rows of 64 bytes.
void configureTiles() {
    TileConfig config;
    for (int i = 0; i < 8; ++i) {
        config.colsb[i] = 64;
        config.rows[i] = 16;
    }
    // The intrinsic tells the compiler it reads only the first 8 bytes; make every store land.
    asm volatile("" : : "r"(&config) : "memory");
    _tile_loadconfig(&config);
}

template <ScaleFormat F, int Bits>
void amxMatmul(const QuantizedMatrix& w, const QuantizedActivations& x, int r0, int r1, float* y, size_t ldy) {
    const int groups = w.groups();
    const int b0 = r0 / QuantizedMatrix::blockRows;
    const int b1 = (r1 + QuantizedMatrix::blockRows - 1) / QuantizedMatrix::blockRows;
    const __m512i lowNibbles = _mm512_set1_epi8(0x0f);
    alignas(64) static const uint8_t zeros[16][64] = {};
    // B tiles of every row block of the call for every group, made once: the token tiles then
    // each pass over all the call's rows while their activations stay in the core's cache.
    thread_local AlignedBuffer unpackedStorage;
    const size_t unpackedBytes = size_t(groups) * size_t(b1 - b0 + 1) * 1024;
    if (Bits == 4 && unpackedStorage.size() < unpackedBytes) unpackedStorage = AlignedBuffer(unpackedBytes);
    auto unpacked = [&](int g, int block) {
        return unpackedStorage.as<uint8_t>() + (size_t(block - b0) * size_t(groups) + size_t(g)) * 1024;
    };
    alignas(64) int32_t products[4][16][16];
    alignas(64) float acc[2][16][32];
    configureTiles();
    if constexpr (Bits == 4) {
        for (int block = b0; block < b1; ++block)
            for (int g = 0; g < groups; ++g) {
                const uint32_t* words = w.groupWords(block, g);
                uint8_t* out = unpacked(g, block);
                for (int s = 0; s < 8; ++s) {
                    const __m512i wv = _mm512_loadu_si512(words + 16 * s);
                    _mm512_store_si512(out + 128 * s, _mm512_and_si512(wv, lowNibbles));
                    _mm512_store_si512(out + 128 * s + 64, _mm512_and_si512(_mm512_srli_epi16(wv, 4), lowNibbles));
                }
            }
    }
    for (int t0 = 0; t0 < x.tokens; t0 += 32) {
        const int tiles = x.tokens - t0 > 16 ? 2 : 1;
        for (int b = b0; b < b1; b += 2) {
            const int blocks = std::min(2, b1 - b);
            std::memset(acc, 0, sizeof acc);
            for (int g = 0; g < groups; ++g) {
                const void* source[2] = {zeros, zeros};
                __m512 ws[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()}, wb[2] = {ws[0], ws[1]};
                for (int k = 0; k < blocks; ++k) {
                    if constexpr (Bits == 4) source[k] = unpacked(g, b + k);
                    else source[k] = w.groupWords(b + k, g);
                    const size_t at = w.scaleIndex(b + k, g);
                    ws[k] = load16<F>(w.scales, at);
                    wb[k] = load16<F>(w.biases, at);
                }
                _tile_loadd(2, source[0], 64);
                _tile_loadd(3, source[1], 64);
                _tile_loadd(0, x.row(t0) + 64 * g, x.cols);
                _tile_zero(4);
                _tile_zero(5);
                _tile_dpbsud(4, 0, 2);
                _tile_dpbsud(5, 0, 3);
                _tile_stored(4, products[0], 64);
                _tile_stored(5, products[1], 64);
                if (tiles == 2) {
                    _tile_loadd(1, x.row(t0 + 16) + 64 * g, x.cols);
                    _tile_zero(6);
                    _tile_zero(7);
                    _tile_dpbsud(6, 1, 2);
                    _tile_dpbsud(7, 1, 3);
                    _tile_stored(6, products[2], 64);
                    _tile_stored(7, products[3], 64);
                }
                for (int a = 0; a < tiles; ++a) {
                    for (int m = 0; m < 16; ++m) {
                        const int t = t0 + 16 * a + m;
                        const float xs = x.scaleRow(t)[g], xsum = x.sumRow(t)[g];
                        for (int k = 0; k < 2; ++k) {
                            float* slot = acc[a][m] + 16 * k;
                            const __m512i dot = _mm512_load_si512(products[2 * a + k][m]);
                            _mm512_store_ps(slot, scaleGroup(_mm512_load_ps(slot), dot, ws[k], wb[k], xs, xsum));
                        }
                    }
                }
            }
            for (int a = 0; a < tiles; ++a)
                for (int m = 0; m < 16; ++m) {
                    const int t = t0 + 16 * a + m;
                    if (t >= x.tokens) break;
                    for (int k = 0; k < blocks; ++k) {
                        const int row0 = (b + k) * QuantizedMatrix::blockRows;
                        storeRows(y + size_t(t) * ldy + size_t(row0), _mm512_load_ps(acc[a][m] + 16 * k),
                                  w.rows - row0);
                    }
                }
        }
    }
    _tile_release();
}

}  // namespace

void matmulAmx(const QuantizedMatrix& w, const QuantizedActivations& x, int r0, int r1, float* y, size_t ldy) {
    if (x.tokens < minimumTokens || w.groupSize != 64) {
        matmulAvx512Vnni(w, x, r0, r1, y, ldy);
        return;
    }
    const bool bf16 = w.scaleFormat == ScaleFormat::bf16;
    if (w.bits == 4) {
        if (bf16) amxMatmul<ScaleFormat::bf16, 4>(w, x, r0, r1, y, ldy);
        else amxMatmul<ScaleFormat::f32, 4>(w, x, r0, r1, y, ldy);
    } else {
        if (bf16) amxMatmul<ScaleFormat::bf16, 8>(w, x, r0, r1, y, ldy);
        else amxMatmul<ScaleFormat::f32, 8>(w, x, r0, r1, y, ldy);
    }
}

}  // namespace quorvel::lm::kernels
