// Matrix products of quantized weights with int8-quantized activations.
//
// Activations are quantized per weight group (symmetric int8, one float scale per group) and the
// product of a weight row with a token is  sum_g  ws_g * xs_g * dot(q_g, xq_g) + wb_g * xsum_g,
// where the integer dots are exact. Every variant computes each (row, token) result with the same
// sequence of operations whatever the number of tokens or the range of rows it is given, so a
// row's result never depends on batch size or on how the rows were split between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lm/AlignedBuffer.h"
#include "lm/QuantizedMatrix.h"

namespace quorvel::lm {

enum class KernelVariant { scalar, avx2, avxVnni, avx512Vnni };

const char* kernelVariantName(KernelVariant variant);
// The variants this CPU can run, scalar first.
std::vector<KernelVariant> availableKernelVariants();
KernelVariant bestKernelVariant();

// How int8 activations are ordered within a group, to match how a kernel unpacks weights.
enum class ActivationLayout {
    natural,     // element k at byte k
    nibble,      // per group of 64: the 32 even elements, then the 32 odd ones (low / high nibbles)
    nibblePair,  // per two groups: even of g, even of g+1, odd of g, odd of g+1; a last odd group as `nibble`
};

struct QuantizedActivations {
    int tokens = 0;
    int cols = 0;
    int groupSize = 64;
    int groups = 0;
    int groupStride = 0;  // floats per token in `scales` and `sums` (groups rounded up to 16)
    ActivationLayout layout = ActivationLayout::natural;
    AlignedBuffer values;     // int8, tokens * cols
    AlignedBuffer scales;     // float, tokens * groupStride; zero past `groups`
    AlignedBuffer sums;       // float, tokens * groupStride: scale * sum of the group's int8 values
    AlignedBuffer pairScales; // nibblePair only: per token and pair, 8 copies of each group's scale

    const int8_t* row(int t) const { return values.as<int8_t>() + size_t(t) * size_t(cols); }
    const float* scaleRow(int t) const { return scales.as<float>() + size_t(t) * size_t(groupStride); }
    const float* sumRow(int t) const { return sums.as<float>() + size_t(t) * size_t(groupStride); }
    const float* pairScaleRow(int t) const;

    // Sizes the buffers (reusing them when large enough).
    void reshape(int tokens, int cols, int groupSize, ActivationLayout layout);
    // Quantizes tokens [t0, t1) of x (row stride ldx floats) into this block, after reshape().
    void quantize(const float* x, size_t ldx, int t0, int t1);

private:
    size_t capacityValues_ = 0, capacityScales_ = 0, capacityPairs_ = 0;
};

// y[t * ldy + r] = (W x_t)[r] for rows [rowBegin, rowEnd) and every token of x.
using MatmulFunction = void (*)(const QuantizedMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd,
                                float* y, size_t ldy);

struct MatmulKernel {
    MatmulFunction function = nullptr;
    ActivationLayout layout = ActivationLayout::natural;
    KernelVariant variant = KernelVariant::scalar;
};

// The kernel of `variant` for this matrix, or the scalar one where the variant does not handle its
// bit width or group size. `variant` must be available on this CPU.
MatmulKernel matmulKernel(KernelVariant variant, const QuantizedMatrix& w);

}  // namespace quorvel::lm
