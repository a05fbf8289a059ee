// Matrix products of quantized weights with int8-quantized activations.
//
// Activations are quantized per weight group (symmetric int8, one float scale per group). For a
// weight row n and a token m, with D_g the exact integer dot of group g:
//
//     acc = 0;  for g in order:  acc = fma(D_g, ws_g * xs_g, acc);  acc = fma(wb_g, xsum_g, acc)
//
// Every variant evaluates exactly this sequence (vector lanes are rows, never parts of a sum),
// so all variants give identical bits, and a (row, token) result never depends on the batch, the
// range of rows of a call or the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lm/AlignedBuffer.h"
#include "lm/QuantizedMatrix.h"

namespace quorvel::lm {

enum class KernelVariant { scalar, avx2, avxVnni, avx512Vnni, amx };

const char* kernelVariantName(KernelVariant variant);
// The variants this CPU (and kernel, for AMX) can run, scalar first.
std::vector<KernelVariant> availableKernelVariants();
KernelVariant bestKernelVariant();

struct QuantizedActivations {
    // Token rows are padded with zeros to a multiple of this, so tile loads never run past.
    static constexpr int tokenPadding = 32;

    int tokens = 0;
    int cols = 0;
    int groupSize = 64;
    int groups = 0;
    int groupStride = 0;   // floats per token in `scales` and `sums` (groups rounded up to 16)
    AlignedBuffer values;  // int8, paddedTokens * cols, natural order
    AlignedBuffer scales;  // float, paddedTokens * groupStride
    AlignedBuffer sums;    // float: scale * sum of the group's int8 values

    const int8_t* row(int t) const { return values.as<int8_t>() + size_t(t) * size_t(cols); }
    const float* scaleRow(int t) const { return scales.as<float>() + size_t(t) * size_t(groupStride); }
    const float* sumRow(int t) const { return sums.as<float>() + size_t(t) * size_t(groupStride); }

    // Sizes the buffers (reusing them when large enough) and zeroes the padding rows.
    void reshape(int tokens, int cols, int groupSize);
    // Quantizes tokens [t0, t1) of x (row stride ldx floats), after reshape().
    void quantize(const float* x, size_t ldx, int t0, int t1);
    // Quantizes groups [firstGroup, endGroup) of token t, whose row is `row`, after reshape() and
    // clearGroupPadding(t): what quantize() gives once every group of the token is done.
    void quantizeGroups(const float* row, int t, int firstGroup, int endGroup);
    void clearGroupPadding(int t);

private:
    size_t capacityValues_ = 0, capacityScales_ = 0;
    // Bytes from the start of each buffer that may be non-zero (scales and sums alike).
    size_t dirtyValues_ = 0, dirtyScales_ = 0;
};

// y[t * ldy + r] = (W x_t)[r] for rows [rowBegin, rowEnd) and every token of x. rowBegin is a
// multiple of QuantizedMatrix::blockRows; rowEnd is one too, or the matrix's row count.
using MatmulFunction = void (*)(const QuantizedMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd,
                                float* y, size_t ldy);

struct MatmulKernel {
    MatmulFunction function = nullptr;
    KernelVariant variant = KernelVariant::scalar;
};

// The kernel of `variant` for this matrix, or the scalar one where the variant does not handle its
// bit width or group size. `variant` must be available on this CPU.
MatmulKernel matmulKernel(KernelVariant variant, const QuantizedMatrix& w);

}  // namespace quorvel::lm
