// The reference kernel: plain C++, every bit width and group size, always built.
#include "lm/kernels/KernelEntries.h"
#include "lm/Numeric.h"

namespace quorvel::lm::kernels {

void matmulScalar(const QuantizedMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* y,
                  size_t ldy) {
    const int groups = w.groups();
    const int perWord = 32 / w.bits;
    const uint32_t mask = (1u << w.bits) - 1;
    for (int t = 0; t < x.tokens; ++t) {
        const int8_t* xq = x.row(t);
        const float* xs = x.scaleRow(t);
        const float* xsum = x.sumRow(t);
        for (int r = rowBegin; r < rowEnd; ++r) {
            const uint8_t* row = w.packed + size_t(r) * w.rowBytes();
            float acc = 0;
            for (int g = 0; g < groups; ++g) {
                int32_t dot = 0;
                for (int c = g * w.groupSize; c < (g + 1) * w.groupSize; c += perWord) {
                    uint32_t word = loadU32(row + size_t(c / perWord) * 4);
                    for (int j = 0; j < perWord; ++j) dot += int32_t((word >> (w.bits * j)) & mask) * xq[c + j];
                }
                acc += w.scale(r, g) * xs[g] * float(dot);
                acc += w.bias(r, g) * xsum[g];
            }
            y[size_t(t) * ldy + size_t(r)] = acc;
        }
    }
}

}  // namespace quorvel::lm::kernels
