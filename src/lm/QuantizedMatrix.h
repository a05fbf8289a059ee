// A linear layer's weight in MLX's affine layout: rows of `cols` values, quantized in groups of
// `groupSize` consecutive columns; value = scale * q + bias. q values are packed low bits first
// into little-endian 32-bit words (for 4 bits, element 8i+j of a row is nibble j of word i).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lm/AlignedBuffer.h"

namespace quorvel::lm {

class WeightFiles;

enum class ScaleFormat { bf16, f32 };

struct QuantizedMatrix {
    int rows = 0;
    int cols = 0;
    int bits = 4;
    int groupSize = 64;
    ScaleFormat scaleFormat = ScaleFormat::bf16;
    // Views; they point into the buffers below for a loaded matrix and may point anywhere
    // (e.g. unaligned) for a test's matrix.
    const uint8_t* packed = nullptr;  // rows * rowBytes()
    const void* scales = nullptr;     // rows * groups()
    const void* biases = nullptr;

    size_t rowBytes() const { return size_t(cols) * size_t(bits) / 8; }
    int groups() const { return cols / groupSize; }
    float scale(int row, int group) const;
    float bias(int row, int group) const;
    int value(int row, int col) const;  // the quantized integer
    void dequantizeRow(int row, float* out) const;
    size_t byteSize() const;  // packed bytes plus scales and biases

    // Reads "<module>.weight/.scales/.biases", checking their dtypes and shapes against the
    // quantization. BF16 scales are kept as they are; F16 and F32 become F32.
    static QuantizedMatrix load(const WeightFiles& weights, const std::string& module, int bits, int groupSize);

    AlignedBuffer packedStorage, scaleStorage, biasStorage;
};

// MLX's affine quantizer (writer side, for tests and benchmarks): per group, the extreme value of
// larger magnitude is represented exactly. Scales and biases are rounded to BF16 first and q is
// computed against the rounded values.
struct AffineQuantized {
    std::vector<uint32_t> packed;    // rows * cols * bits / 32
    std::vector<uint16_t> scales;    // bf16, rows * cols / groupSize
    std::vector<uint16_t> biases;
};
AffineQuantized quantizeAffine(const float* weights, int rows, int cols, int bits, int groupSize);

}  // namespace quorvel::lm
