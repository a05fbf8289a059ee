// What the runtime reads from a snapshot's config.json and generation_config.json.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::lm {

struct Quantization {
    int bits = 4;
    int groupSize = 64;
};

struct RopeScaling {
    enum class Type { none, linear, llama3 };
    Type type = Type::none;
    double factor = 1;
    double lowFreqFactor = 1;
    double highFreqFactor = 4;
    double originalMaxPositions = 8192;
};

struct ModelConfig {
    std::string modelType;
    int hiddenSize = 0;
    int numLayers = 0;
    int numHeads = 0;
    int numKVHeads = 0;
    int headDim = 0;
    int intermediateSize = 0;
    int vocabSize = 0;
    double ropeTheta = 10000;
    float rmsNormEps = 1e-6f;
    // From tie_word_embeddings; without that key, a model is tied when it has no lm_head.
    std::optional<bool> tieWordEmbeddings;
    bool qkNorm = false;  // qwen3: RMSNorm of each query and key head before RoPE
    RopeScaling ropeScaling;
    std::vector<int> eosTokenIds;

    // "quantization" (or "quantization_config"): the global entry and per-module overrides.
    std::optional<Quantization> quantization;
    std::map<std::string, std::optional<Quantization>> quantizationOverrides;  // nullopt: not quantized

    // config.json with text_config's fields merged in, for the fields of one family only.
    nlohmann::json raw;

    // Throws RuntimeError (unsupportedModel or invalidModelFiles) with the reason.
    static ModelConfig parse(const nlohmann::json& config);
    // config.json, then the EOS ids of generation_config.json when that file has any.
    static ModelConfig load(const std::filesystem::path& folder);

    // The quantization a module (e.g. "model.layers.3.mlp.down_proj") was stored with, from its
    // override or else the global entry.
    std::optional<Quantization> quantizationFor(const std::string& modulePath) const;
};

// Accepts an int or a list of ints; anything else gives an empty list.
std::vector<int> parseEOSTokenIds(const nlohmann::json& value);

}  // namespace quorvel::lm
