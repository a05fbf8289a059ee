// The reference kernel: plain C++, every bit width and group size, always built. It evaluates the
// same sequence of roundings as the vector kernels (std::fma is exact).
#include <cmath>

#include "lm/kernels/KernelEntries.h"

namespace quorvel::lm::kernels {

void matmulScalar(const QuantizedMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* y,
                  size_t ldy) {
    const int groups = w.groups();
    for (int t = 0; t < x.tokens; ++t) {
        const int8_t* xq = x.row(t);
        const float* xs = x.scaleRow(t);
        const float* xsum = x.sumRow(t);
        for (int r = rowBegin; r < rowEnd; ++r) {
            float acc = 0;
            for (int g = 0; g < groups; ++g) {
                int32_t dot = 0;
                for (int c = g * w.groupSize; c < (g + 1) * w.groupSize; ++c) dot += w.value(r, c) * xq[c];
                acc = std::fma(float(dot), w.scale(r, g) * xs[g], acc);
                acc = std::fma(w.bias(r, g), xsum[g], acc);
            }
            y[size_t(t) * ldy + size_t(r)] = acc;
        }
    }
}

}  // namespace quorvel::lm::kernels
