// Builds model snapshots of any architecture with random weights for the runtime's tests: tensors
// are added by name and made only while the files are written, each from its own seed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lm/SafeTensors.h"
#include "testing/lm/SafeTensorsWriter.h"

namespace quorvel::lm::testing {

class SnapshotBuilder {
public:
    explicit SnapshotBuilder(uint64_t seed, int bits = 4, int groupSize = 64)
        : seed_(seed), bits_(bits), groupSize_(groupSize) {}

    // Linear layers as random packed words and scales instead of quantized normal values: fast
    // enough for multi-gigabyte benchmark models, useless for checking results.
    void setFastRandom(bool fast) { fast_ = fast; }

    // Normal values, stored in `dtype` (BF16, F16 or F32).
    void addVector(const std::string& name, std::vector<int64_t> shape, float mean, float stddev,
                   DType dtype = DType::BF16);
    // Given values, stored in `dtype`.
    void addValues(const std::string& name, std::vector<int64_t> shape, std::vector<float> values,
                   DType dtype = DType::BF16);
    // "<module>.weight/.scales/.biases": normal weights quantized as MLX does, BF16 scales.
    void addLinear(const std::string& module, int rows, int cols, float stddev, int bits = 0);

    // The snapshot's config.json gets `config` plus the quantization entries.
    void write(const std::filesystem::path& folder, nlohmann::json config, int shards = 1) const;

private:
    struct Tensor {
        std::string name;
        DType dtype;
        std::vector<int64_t> shape;
        SafeTensorsWriter::Producer producer;
    };
    uint64_t seed_;
    int bits_, groupSize_;
    bool fast_ = false;
    std::vector<Tensor> tensors_;
    nlohmann::json overrides_ = nlohmann::json::object();
};

}  // namespace quorvel::lm::testing
