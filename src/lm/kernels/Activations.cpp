#include <algorithm>
#include <cmath>
#include <cstring>

#include "lm/kernels/Kernels.h"

namespace quorvel::lm {

const float* QuantizedActivations::pairScaleRow(int t) const {
    const size_t pairs = size_t(groups + 1) / 2;
    return pairScales.as<float>() + size_t(t) * pairs * 16;
}

void QuantizedActivations::reshape(int newTokens, int newCols, int newGroupSize, ActivationLayout newLayout) {
    tokens = newTokens;
    cols = newCols;
    groupSize = newGroupSize;
    groups = newCols / newGroupSize;
    groupStride = (groups + 15) / 16 * 16;
    layout = newLayout;
    const size_t needValues = size_t(tokens) * size_t(cols);
    if (needValues > capacityValues_) {
        values = AlignedBuffer(needValues, 256);
        capacityValues_ = needValues;
    }
    const size_t needScales = size_t(tokens) * size_t(groupStride) * sizeof(float);
    if (needScales > capacityScales_) {
        scales = AlignedBuffer(needScales, 256);
        sums = AlignedBuffer(needScales, 256);
        capacityScales_ = needScales;
    }
    if (layout == ActivationLayout::nibblePair) {
        const size_t needPairs = size_t(tokens) * (size_t(groups + 1) / 2) * 16 * sizeof(float);
        if (needPairs > capacityPairs_) {
            pairScales = AlignedBuffer(needPairs, 256);
            capacityPairs_ = needPairs;
        }
    }
}

void QuantizedActivations::quantize(const float* x, size_t ldx, int t0, int t1) {
    const int pairedGroups = groups / 2 * 2;
    for (int t = t0; t < t1; ++t) {
        const float* in = x + size_t(t) * ldx;
        int8_t* out = values.as<int8_t>() + size_t(t) * size_t(cols);
        float* scaleOut = scales.as<float>() + size_t(t) * size_t(groupStride);
        float* sumOut = sums.as<float>() + size_t(t) * size_t(groupStride);
        for (int g = 0; g < groups; ++g) {
            const float* xg = in + size_t(g) * size_t(groupSize);
            float amax = 0;
            for (int k = 0; k < groupSize; ++k) amax = std::max(amax, std::fabs(xg[k]));
            const float scale = amax / 127.0f;
            const float inverse = amax > 0 ? 127.0f / amax : 0.0f;
            int sum = 0;
            int8_t q[128];
            for (int k = 0; k < groupSize; ++k) {
                float v = std::nearbyint(xg[k] * inverse);
                v = std::clamp(v, -127.0f, 127.0f);
                q[k] = int8_t(v);
                sum += q[k];
            }
            scaleOut[g] = scale;
            sumOut[g] = scale * float(sum);
            int8_t* dst = out + size_t(g) * size_t(groupSize);
            if (layout == ActivationLayout::natural) {
                std::memcpy(dst, q, size_t(groupSize));
            } else if (layout == ActivationLayout::nibble || g >= pairedGroups) {
                for (int k = 0; k < groupSize / 2; ++k) {
                    dst[k] = q[2 * k];
                    dst[groupSize / 2 + k] = q[2 * k + 1];
                }
            } else {
                int8_t* base = out + size_t(g / 2) * 128;
                const int half = (g % 2) * 32;
                for (int k = 0; k < 32; ++k) {
                    base[half + k] = q[2 * k];
                    base[64 + half + k] = q[2 * k + 1];
                }
            }
        }
        for (int g = groups; g < groupStride; ++g) scaleOut[g] = sumOut[g] = 0;
        if (layout == ActivationLayout::nibblePair) {
            float* pair = pairScales.as<float>() + size_t(t) * (size_t(groups + 1) / 2) * 16;
            for (int g = 0; g < (groups + 1) / 2 * 2; ++g)
                for (int k = 0; k < 8; ++k) pair[g * 8 + k] = g < groups ? scaleOut[g] : 0.0f;
        }
    }
}

}  // namespace quorvel::lm
