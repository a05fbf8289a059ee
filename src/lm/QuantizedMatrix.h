// A linear layer's weight, MLX affine quantization (value = scale * q + bias, per group of
// `groupSize` consecutive columns), stored in the runtime's own interleaved layout.
//
// MLX packs each row low bits first into 32-bit words (for 4 bits, element 8i+j of a row is
// nibble j of word i). At load we regroup rows in blocks of 16 so that one 64-byte line holds the
// same 32-bit slot of 16 rows: a vector lane is then one output row, the integer dot of a whole
// group accumulates in that lane, and the same bytes serve as AMX tiles. Within a slot, 4-bit
// values are arranged so that the low nibbles of its 4 bytes are elements 4s..4s+3 and the high
// nibbles the next 4 (MLX order n0..n7 becomes n0 n4 n1 n5 n2 n6 n3 n7).
//
//   packed: [row block][group][slot][row in block] 32-bit words
//   scales, biases: [row block][group][row in block] (BF16 as stored, or F32 from F16 and F32)
//
// Rows past `rows` in the last block are zero.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lm/AlignedBuffer.h"

namespace quorvel::lm {

class ThreadPool;
class WeightFiles;

enum class ScaleFormat { bf16, f32 };

struct QuantizedMatrix {
    static constexpr int blockRows = 16;

    int rows = 0;
    int cols = 0;
    int bits = 4;
    int groupSize = 64;
    ScaleFormat scaleFormat = ScaleFormat::bf16;
    AlignedBuffer packed, scales, biases;

    int groups() const { return cols / groupSize; }
    int blocks() const { return (rows + blockRows - 1) / blockRows; }
    int slotsPerGroup() const { return groupSize * bits / 32; }
    const uint32_t* groupWords(int block, int group) const {
        return packed.as<uint32_t>() +
               (size_t(block) * size_t(groups()) + size_t(group)) * size_t(slotsPerGroup()) * blockRows;
    }
    size_t scaleIndex(int block, int group) const {
        return (size_t(block) * size_t(groups()) + size_t(group)) * blockRows;
    }

    float scale(int row, int group) const;
    float bias(int row, int group) const;
    int value(int row, int col) const;  // the quantized integer
    void dequantizeRow(int row, float* out) const;
    // Bytes a product with one token reads: packed values, scales and biases.
    size_t byteSize() const;

    // From MLX's layout; the sources may be unaligned. `scaleFormat` says what the scale and bias
    // pointers hold (BF16 or F32 values; callers convert F16 first).
    // `pool`, when given, shares out the regrouping.
    static QuantizedMatrix fromMLX(int rows, int cols, int bits, int groupSize, ScaleFormat scaleFormat,
                                   const void* packedWords, const void* scales, const void* biases,
                                   ThreadPool* pool = nullptr);

    // Reads "<module>.weight/.scales/.biases", checking their dtypes and shapes against the
    // quantization.
    static QuantizedMatrix load(const WeightFiles& weights, const std::string& module, int bits, int groupSize,
                                ThreadPool* pool = nullptr);
};

// MLX's affine quantizer (writer side, for tests and benchmarks): per group, the extreme value of
// larger magnitude is represented exactly. Scales and biases are rounded to BF16 first and q is
// computed against the rounded values. Output in MLX's layout.
struct AffineQuantized {
    std::vector<uint32_t> packed;  // rows * cols * bits / 32
    std::vector<uint16_t> scales;  // bf16, rows * cols / groupSize
    std::vector<uint16_t> biases;
};
AffineQuantized quantizeAffine(const float* weights, int rows, int cols, int bits, int groupSize);

}  // namespace quorvel::lm
