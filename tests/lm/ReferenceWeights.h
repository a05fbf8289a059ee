// Weights of a snapshot decoded straight from the raw tensors in double precision, for reference
// forward passes written in the tests from the models' equations (nothing of the runtime's own
// dequantization is used).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lm/SafeTensors.h"

namespace quorvel::lm::testing {

using Vec = std::vector<double>;

// Each decoded matrix is kept for the lifetime of the object, while vectors and raw bytes are read
// again on each call. A forward pass goes through apply(), which gets its rows from matrix(),
// which in turn reads bytes with raw() and turns them into doubles with decodeFloat().
class ReferenceWeights {
public:
    explicit ReferenceWeights(const std::filesystem::path& folder) : weights_(WeightFiles::open(folder)) {}

    bool contains(const std::string& name) const { return weights_.contains(name); }

    Vec vector(const std::string& name) const {
        const auto bytes = raw(name);
        const auto& info = weights_.info(name);
        Vec v(size_t(info.elementCount()));
        for (size_t i = 0; i < v.size(); ++i) v[i] = decodeFloat(bytes, info.dtype, i);
        return v;
    }

    // Rows of a linear layer, quantized (weight/scales/biases) or stored in float.
    const std::vector<Vec>& matrix(const std::string& module) {
        // operator[] inserts an empty entry on first use, so empty means not decoded yet. Map
        // nodes do not move, so references handed out earlier stay valid while other modules are
        // decoded.
        auto& cached = matrices_[module];
        if (!cached.empty()) return cached;
        const auto& w = weights_.info(module + ".weight");
        if (!weights_.contains(module + ".scales")) {
            const Vec flat = vector(module + ".weight");
            const size_t cols = size_t(w.shape[1]);
            for (int64_t r = 0; r < w.shape[0]; ++r)
                cached.emplace_back(flat.begin() + long(size_t(r) * cols), flat.begin() + long(size_t(r + 1) * cols));
            return cached;
        }
        const auto& s = weights_.info(module + ".scales");
        const auto words = raw(module + ".weight"), scales = raw(module + ".scales"), biases = raw(module + ".biases");
        const int64_t rows = w.shape[0], groups = s.shape[1];
        // Each scale and bias covers 64 columns, so the group count gives the unpacked width; the
        // weight's own second dimension counts 32-bit words. With 1 group and 8 words a row, cols
        // is 64 and bits is 8 * 32 / 64 = 4.
        const int64_t cols = groups * 64;
        const int bits = int(w.shape[1] * 32 / cols);
        for (int64_t r = 0; r < rows; ++r) {
            Vec row(static_cast<size_t>(cols));
            for (int64_t c = 0; c < cols; ++c) {
                uint32_t word;
                // Codes are packed from the low bits of each word up. With 4 bits and 64 columns,
                // row 1 column 9 is code 73: word 73 * 4 / 32 = 9, shifted by 4 * (9 % 8) = 4. The
                // shift can ignore the row because the rows start on word boundaries.
                std::memcpy(&word, words.data() + 4 * size_t((r * cols + c) * bits / 32), 4);
                const uint32_t q = (word >> (bits * (c % (32 / bits)))) & ((1u << bits) - 1);
                const size_t g = size_t(r * groups + c / 64);
                // The biases are decoded with the dtype of the scales, so both tensors must share
                // it.
                row[size_t(c)] = decodeFloat(scales, s.dtype, g) * q + decodeFloat(biases, s.dtype, g);
            }
            cached.push_back(std::move(row));
        }
        return cached;
    }

    // The length of x bounds the inner loop, so it must not exceed the number of columns.
    Vec apply(const std::string& module, const Vec& x) {
        const auto& m = matrix(module);
        Vec y(m.size(), 0.0);
        for (size_t r = 0; r < m.size(); ++r)
            for (size_t c = 0; c < x.size(); ++c) y[r] += m[r][c] * x[c];
        return y;
    }

    // Divides by the root of the mean square, then scales by w unless it is null. For {3, 4} the
    // mean square is 12.5, giving about {0.849, 1.131}. eps keeps an all-zero input finite.
    static Vec rmsNorm(const Vec& x, const Vec* w, double eps = 1e-6) {
        double ss = 0;
        for (double v : x) ss += v * v;
        const double inverse = 1 / std::sqrt(ss / double(x.size()) + eps);
        Vec y(x.size());
        for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * inverse * (w ? (*w)[i] : 1.0);
        return y;
    }
    static void add(Vec& x, const Vec& y) {
        for (size_t i = 0; i < x.size(); ++i) x[i] += y[i];
    }

private:
    static double decodeFloat(const std::vector<uint8_t>& raw, DType dtype, size_t i) {
        if (dtype == DType::F32) {
            float f;
            std::memcpy(&f, raw.data() + 4 * i, 4);
            return f;
        }
        uint16_t h;
        std::memcpy(&h, raw.data() + 2 * i, 2);
        if (dtype == DType::F16) {
            // IEEE half by its definition (clang 14 has no _Float16 on x86).
            const int exponent = (h >> 10) & 31, mantissa = h & 1023;
            // Exponent 0 marks subnormals, which lack the implicit 1024. For 0x3C00 the exponent
            // is 15 and the mantissa 0, so the result is 1024 * 2^-10 = 1.
            const double magnitude = exponent == 31  ? (mantissa ? NAN : INFINITY)
                                     : exponent == 0 ? std::ldexp(mantissa, -24)
                                                     : std::ldexp(mantissa + 1024, exponent - 25);
            return (h & 0x8000) ? -magnitude : magnitude;
        }
        // Any remaining dtype is taken as bfloat16, the upper half of a float: 0x3F80 becomes
        // 0x3F800000, which is 1.0.
        uint32_t bits = uint32_t(h) << 16;
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    std::vector<uint8_t> raw(const std::string& name) const {
        std::vector<uint8_t> bytes(weights_.info(name).byteSize);
        weights_.read(name, bytes.data());
        return bytes;
    }

    WeightFiles weights_;
    std::map<std::string, std::vector<Vec>> matrices_;
};

}  // namespace quorvel::lm::testing
