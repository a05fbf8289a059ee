#include "lm/QuantizedMatrix.h"

#include <algorithm>
#include <cmath>

#include "lm/Numeric.h"
#include "lm/Runtime.h"
#include "lm/SafeTensors.h"

namespace quorvel::lm {

float QuantizedMatrix::scale(int row, int group) const {
    size_t i = size_t(row) * size_t(groups()) + size_t(group);
    if (scaleFormat == ScaleFormat::bf16) {
        uint16_t h;
        std::memcpy(&h, static_cast<const uint8_t*>(scales) + 2 * i, 2);
        return bf16ToFloat(h);
    }
    float f;
    std::memcpy(&f, static_cast<const uint8_t*>(scales) + 4 * i, 4);
    return f;
}

float QuantizedMatrix::bias(int row, int group) const {
    size_t i = size_t(row) * size_t(groups()) + size_t(group);
    if (scaleFormat == ScaleFormat::bf16) {
        uint16_t h;
        std::memcpy(&h, static_cast<const uint8_t*>(biases) + 2 * i, 2);
        return bf16ToFloat(h);
    }
    float f;
    std::memcpy(&f, static_cast<const uint8_t*>(biases) + 4 * i, 4);
    return f;
}

int QuantizedMatrix::value(int row, int col) const {
    const uint8_t* r = packed + size_t(row) * rowBytes();
    const int perWord = 32 / bits;
    uint32_t word = loadU32(r + 4 * size_t(col / perWord));
    return int((word >> (bits * (col % perWord))) & ((1u << bits) - 1));
}

void QuantizedMatrix::dequantizeRow(int row, float* out) const {
    for (int g = 0; g < groups(); ++g) {
        const float s = scale(row, g), b = bias(row, g);
        for (int c = g * groupSize; c < (g + 1) * groupSize; ++c) out[c] = s * float(value(row, c)) + b;
    }
}

size_t QuantizedMatrix::byteSize() const {
    size_t scaleBytes = scaleFormat == ScaleFormat::bf16 ? 2 : 4;
    return size_t(rows) * rowBytes() + 2 * size_t(rows) * size_t(groups()) * scaleBytes;
}

QuantizedMatrix QuantizedMatrix::load(const WeightFiles& weights, const std::string& module, int bits, int groupSize) {
    const auto& w = weights.info(module + ".weight");
    const auto& s = weights.info(module + ".scales");
    const auto& b = weights.info(module + ".biases");
    auto bad = [&](const std::string& what) {
        return RuntimeError(RuntimeError::Kind::unsupportedModel, module + ": " + what);
    };
    if (w.dtype != DType::U32 || w.shape.size() != 2) throw bad("quantized weight is not a 2-D U32 tensor");
    if (s.shape.size() != 2 || b.shape != s.shape) throw bad("scales and biases do not have matching 2-D shapes");
    if (s.dtype != b.dtype || (s.dtype != DType::BF16 && s.dtype != DType::F16 && s.dtype != DType::F32))
        throw bad(std::string("unsupported scale dtype ") + dtypeName(s.dtype));
    QuantizedMatrix m;
    m.bits = bits;
    m.groupSize = groupSize;
    m.rows = int(w.shape[0]);
    const int64_t cols = w.shape[1] * 32 / bits;
    if (s.shape[0] != w.shape[0] || cols % groupSize != 0 || s.shape[1] != cols / groupSize)
        throw bad("shapes do not match " + std::to_string(bits) + "-bit quantization with groups of " +
                  std::to_string(groupSize));
    if (cols > (1 << 24) || m.rows > (1 << 24)) throw bad("matrix too large");
    m.cols = int(cols);

    m.packedStorage = AlignedBuffer(w.byteSize);
    weights.read(module + ".weight", m.packedStorage.data());
    const size_t count = size_t(s.elementCount());
    if (s.dtype == DType::BF16) {
        m.scaleFormat = ScaleFormat::bf16;
        m.scaleStorage = AlignedBuffer(s.byteSize);
        m.biasStorage = AlignedBuffer(b.byteSize);
        weights.read(module + ".scales", m.scaleStorage.data());
        weights.read(module + ".biases", m.biasStorage.data());
    } else {
        m.scaleFormat = ScaleFormat::f32;
        m.scaleStorage = AlignedBuffer(count * 4);
        m.biasStorage = AlignedBuffer(count * 4);
        auto convert = [&](const std::string& name, const TensorInfo& info, AlignedBuffer& out) {
            if (info.dtype == DType::F32) {
                weights.read(name, out.data());
                return;
            }
            std::vector<uint16_t> raw(count);
            weights.read(name, raw.data());
            float* dst = out.as<float>();
            for (size_t i = 0; i < count; ++i) dst[i] = f16ToFloat(raw[i]);
        };
        convert(module + ".scales", s, m.scaleStorage);
        convert(module + ".biases", b, m.biasStorage);
    }
    m.packed = m.packedStorage.as<uint8_t>();
    m.scales = m.scaleStorage.data();
    m.biases = m.biasStorage.data();
    return m;
}

AffineQuantized quantizeAffine(const float* weights, int rows, int cols, int bits, int groupSize) {
    AffineQuantized out;
    const int groups = cols / groupSize;
    const int perWord = 32 / bits;
    const float nBins = float((1 << bits) - 1);
    out.packed.assign(size_t(rows) * size_t(cols) / size_t(perWord), 0);
    out.scales.resize(size_t(rows) * size_t(groups));
    out.biases.resize(size_t(rows) * size_t(groups));
    for (int r = 0; r < rows; ++r) {
        for (int g = 0; g < groups; ++g) {
            const float* w = weights + size_t(r) * size_t(cols) + size_t(g) * size_t(groupSize);
            float wMin = *std::min_element(w, w + groupSize), wMax = *std::max_element(w, w + groupSize);
            float scale = std::max((wMax - wMin) / nBins, 1e-7f);
            const bool minIsEdge = std::fabs(wMin) > std::fabs(wMax);
            if (!minIsEdge) scale = -scale;
            const float edge = minIsEdge ? wMin : wMax;
            const float q0 = std::rint(edge / scale);
            float bias = 0;
            if (q0 != 0) {
                scale = edge / q0;
                bias = edge;
            }
            const uint16_t s16 = floatToBf16(scale), b16 = floatToBf16(bias);
            const float sr = bf16ToFloat(s16), br = bf16ToFloat(b16);
            out.scales[size_t(r) * groups + g] = s16;
            out.biases[size_t(r) * groups + g] = b16;
            for (int k = 0; k < groupSize; ++k) {
                float q = std::clamp(std::rint((w[k] - br) / sr), 0.0f, nBins);
                const size_t col = size_t(g) * size_t(groupSize) + size_t(k);
                const size_t word = (size_t(r) * size_t(cols) + col) / size_t(perWord);
                out.packed[word] |= uint32_t(q) << (bits * (col % size_t(perWord)));
            }
        }
    }
    return out;
}

}  // namespace quorvel::lm
