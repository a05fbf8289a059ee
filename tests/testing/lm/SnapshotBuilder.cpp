#include "testing/lm/SnapshotBuilder.h"

#include <cstring>
#include <fstream>
#include <random>

#include "lm/Numeric.h"
#include "lm/QuantizedMatrix.h"

namespace quorvel::lm::testing {
namespace {

uint64_t seedFor(uint64_t seed, const std::string& name) {
    uint64_t h = seed * 0x100000001b3ull + 0xcbf29ce484222325ull;
    for (char c : name) h = (h ^ uint64_t(uint8_t(c))) * 0x100000001b3ull;
    return h;
}

std::vector<uint8_t> encode(const std::vector<float>& values, DType dtype) {
    std::vector<uint8_t> out;
    if (dtype == DType::F32) {
        out.resize(values.size() * 4);
        std::memcpy(out.data(), values.data(), out.size());
        return out;
    }
    out.resize(values.size() * 2);
    for (size_t i = 0; i < values.size(); ++i) {
        const uint16_t h = dtype == DType::F16 ? floatToF16(values[i]) : floatToBf16(values[i]);
        std::memcpy(out.data() + 2 * i, &h, 2);
    }
    return out;
}

uint64_t splitMix(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

int64_t product(const std::vector<int64_t>& shape) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    return n;
}

}  // namespace

void SnapshotBuilder::addVector(const std::string& name, std::vector<int64_t> shape, float mean, float stddev,
                                DType dtype) {
    const uint64_t seed = seedFor(seed_, name);
    const size_t n = size_t(product(shape));
    tensors_.push_back({name, dtype, std::move(shape), [=](std::vector<uint8_t>& out) {
                            std::mt19937_64 random(seed);
                            std::normal_distribution<float> normal(mean, stddev);
                            std::vector<float> v(n);
                            for (float& f : v) f = normal(random);
                            out = encode(v, dtype);
                        }});
}

void SnapshotBuilder::addValues(const std::string& name, std::vector<int64_t> shape, std::vector<float> values,
                                DType dtype) {
    tensors_.push_back(
        {name, dtype, std::move(shape), [=](std::vector<uint8_t>& out) { out = encode(values, dtype); }});
}

void SnapshotBuilder::addLinear(const std::string& module, int rows, int cols, float stddev, int bits) {
    if (bits == 0) bits = bits_;
    if (bits != bits_) overrides_[module] = {{"group_size", groupSize_}, {"bits", bits}};
    const int groupSize = groupSize_;
    const uint64_t seed = seedFor(seed_, module);
    const bool fast = fast_;
    auto make = [=](int part, std::vector<uint8_t>& out) {
        if (fast) {
            uint64_t state = seed + uint64_t(part);
            if (part == 0) {
                for (size_t i = 0; i + 8 <= out.size(); i += 8) {
                    const uint64_t r = splitMix(state);
                    std::memcpy(out.data() + i, &r, 8);
                }
                return;
            }
            // Uniform q has a standard deviation of levels / sqrt(12).
            const float levels = float((1 << bits) - 1), base = stddev / (levels * 0.2887f);
            std::vector<float> v(out.size() / 2);
            for (float& f : v) {
                const float s = base * (0.75f + 0.5f * float(splitMix(state) >> 40) / float(1 << 24));
                f = part == 1 ? s : -s * levels / 2;
            }
            out = encode(v, DType::BF16);
            return;
        }
        std::mt19937_64 random(seed);
        std::normal_distribution<float> normal(0.0f, stddev);
        std::vector<float> w(size_t(rows) * size_t(cols));
        for (float& f : w) f = normal(random);
        const AffineQuantized q = quantizeAffine(w.data(), rows, cols, bits, groupSize);
        if (part == 0) {
            std::memcpy(out.data(), q.packed.data(), out.size());
        } else {
            const auto& half = part == 1 ? q.scales : q.biases;
            std::memcpy(out.data(), half.data(), out.size());
        }
    };
    const int64_t words = int64_t(cols) * bits / 32, groups = cols / groupSize;
    tensors_.push_back({module + ".weight", DType::U32, {rows, words}, [=](auto& out) { make(0, out); }});
    tensors_.push_back({module + ".scales", DType::BF16, {rows, groups}, [=](auto& out) { make(1, out); }});
    tensors_.push_back({module + ".biases", DType::BF16, {rows, groups}, [=](auto& out) { make(2, out); }});
}

void SnapshotBuilder::write(const std::filesystem::path& folder, nlohmann::json config, int shards) const {
    std::filesystem::create_directories(folder);
    shards = std::max(1, shards);
    nlohmann::json weightMap = nlohmann::json::object();
    const size_t perShard = (tensors_.size() + size_t(shards) - 1) / size_t(shards);
    for (int s = 0; s < shards; ++s) {
        SafeTensorsWriter writer;
        writer.setMetadata("format", "mlx");
        char name[64];
        if (shards == 1) std::snprintf(name, sizeof name, "model.safetensors");
        else std::snprintf(name, sizeof name, "model-%05d-of-%05d.safetensors", s + 1, shards);
        for (size_t i = size_t(s) * perShard; i < std::min(tensors_.size(), size_t(s + 1) * perShard); ++i) {
            writer.addLazy(tensors_[i].name, tensors_[i].dtype, tensors_[i].shape, tensors_[i].producer);
            weightMap[tensors_[i].name] = name;
        }
        writer.write(folder / name);
    }
    if (shards > 1)
        std::ofstream(folder / "model.safetensors.index.json") << nlohmann::json{{"weight_map", weightMap}}.dump(2);
    nlohmann::json quantization = {{"group_size", groupSize_}, {"bits", bits_}, {"mode", "affine"}};
    for (const auto& [module, entry] : overrides_.items()) quantization[module] = entry;
    config["quantization"] = quantization;
    config["quantization_config"] = quantization;
    std::ofstream(folder / "config.json") << config.dump(2);
}

}  // namespace quorvel::lm::testing
