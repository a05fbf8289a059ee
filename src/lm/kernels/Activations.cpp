#include <algorithm>
#include <cmath>
#include <cstring>

#include "lm/kernels/Kernels.h"

namespace quorvel::lm {
namespace {

// Round half to even without a libm call, as nearbyint does in the default rounding mode; exact
// for |v| < 2^22 (here |v| <= 127).
inline float roundEven(float v) {
    constexpr float magic = 12582912.0f;  // 1.5 * 2^23
    return (v + magic) - magic;
}

}  // namespace

void QuantizedActivations::reshape(int newTokens, int newCols, int newGroupSize) {
    tokens = newTokens;
    cols = newCols;
    groupSize = newGroupSize;
    groups = newCols / newGroupSize;
    groupStride = (groups + 15) / 16 * 16;
    const size_t padded = size_t((tokens + tokenPadding - 1) / tokenPadding * tokenPadding);
    const size_t needValues = padded * size_t(cols);
    if (needValues > capacityValues_) {
        values = AlignedBuffer(needValues, 256);
        capacityValues_ = needValues;
        dirtyValues_ = 0;
    }
    const size_t needScales = padded * size_t(groupStride) * sizeof(float);
    if (needScales > capacityScales_) {
        scales = AlignedBuffer(needScales, 256);
        sums = AlignedBuffer(needScales, 256);
        capacityScales_ = needScales;
        dirtyScales_ = 0;
    }
    // Only bytes an earlier, larger shape wrote need zeroing: a one-token product would otherwise
    // clear 31 rows on the calling thread before every call.
    auto clearPadding = [](std::byte* data, size_t used, size_t end, size_t& dirty) {
        if (dirty > used) std::memset(data + used, 0, std::min(dirty, end) - used);
        dirty = dirty > end ? dirty : used;
    };
    clearPadding(values.data(), size_t(tokens) * size_t(cols), needValues, dirtyValues_);
    size_t dirtySums = dirtyScales_;
    const size_t usedScales = size_t(tokens) * size_t(groupStride) * sizeof(float);
    clearPadding(scales.data(), usedScales, needScales, dirtyScales_);
    clearPadding(sums.data(), usedScales, needScales, dirtySums);
}

void QuantizedActivations::quantize(const float* x, size_t ldx, int t0, int t1) {
    for (int t = t0; t < t1; ++t) {
        const float* in = x + size_t(t) * ldx;
        int8_t* out = values.as<int8_t>() + size_t(t) * size_t(cols);
        float* scaleOut = scales.as<float>() + size_t(t) * size_t(groupStride);
        float* sumOut = sums.as<float>() + size_t(t) * size_t(groupStride);
        for (int g = 0; g < groups; ++g) {
            const float* xg = in + size_t(g) * size_t(groupSize);
            int8_t* q = out + size_t(g) * size_t(groupSize);
            float amax = 0;
            for (int k = 0; k < groupSize; ++k) amax = std::max(amax, std::fabs(xg[k]));
            const float scale = amax / 127.0f;
            const float inverse = amax > 0 ? 127.0f / amax : 0.0f;
            int sum = 0;
            for (int k = 0; k < groupSize; ++k) {
                const float v = std::clamp(roundEven(xg[k] * inverse), -127.0f, 127.0f);
                q[k] = int8_t(v);
                sum += q[k];
            }
            scaleOut[g] = scale;
            sumOut[g] = scale * float(sum);
        }
        for (int g = groups; g < groupStride; ++g) scaleOut[g] = sumOut[g] = 0;
    }
}

}  // namespace quorvel::lm
