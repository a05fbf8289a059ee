#include "lm/ModelConfig.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <type_traits>

#include "core/Files.h"
#include "core/Json.h"
#include "lm/Runtime.h"

namespace quorvel::lm {
namespace {

RuntimeError configError(const std::string& what) {
    return RuntimeError(RuntimeError::Kind::invalidModelFiles, "config.json: " + what);
}

int requiredInt(const nlohmann::json& c, const char* key) {
    auto it = c.find(key);
    if (it == c.end() || !it->is_number_integer() || it->get<int64_t>() <= 0 || it->get<int64_t>() > (1 << 30))
        throw configError(std::string("missing or invalid ") + key);
    return it->get<int>();
}

template <typename T>
T optionalNumber(const nlohmann::json& c, const char* key, T fallback) {
    auto it = c.find(key);
    if (it == c.end() || it->is_null()) return fallback;
    if (!it->is_number()) throw configError(std::string("invalid ") + key);
    if constexpr (std::is_integral_v<T>) {
        // Converting a number outside T's range (1e300, 2^40) is undefined, so range first.
        const double value = it->get<double>();
        if (!(value >= static_cast<double>(std::numeric_limits<T>::min()) &&
              value <= static_cast<double>(std::numeric_limits<T>::max())) ||
            value != std::floor(value))
            throw configError(std::string("invalid ") + key);
        return static_cast<T>(value);
    } else {
        const double value = it->get<double>();
        if (!(std::fabs(value) <= static_cast<double>(std::numeric_limits<T>::max())))
            throw configError(std::string("invalid ") + key);
        return static_cast<T>(value);
    }
}

bool optionalBool(const nlohmann::json& c, const char* key, bool fallback) {
    auto it = c.find(key);
    if (it == c.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) throw configError(std::string("invalid ") + key);
    return it->get<bool>();
}

Quantization parseQuantization(const nlohmann::json& q, const std::string& where) {
    Quantization quantization;
    quantization.bits = optionalNumber<int>(q, "bits", 4);
    quantization.groupSize = optionalNumber<int>(q, "group_size", 64);
    std::string mode = "affine";
    if (auto it = q.find("mode"); it != q.end() && it->is_string()) mode = it->get<std::string>();
    if (mode != "affine")
        throw RuntimeError(RuntimeError::Kind::unsupportedModel,
                           "Unsupported quantization mode " + mode + " in " + where);
    if (quantization.bits != 4 && quantization.bits != 8)
        throw RuntimeError(RuntimeError::Kind::unsupportedModel,
                           "Unsupported quantization: " + std::to_string(quantization.bits) + " bits in " + where);
    if (quantization.groupSize != 32 && quantization.groupSize != 64 && quantization.groupSize != 128)
        throw RuntimeError(
            RuntimeError::Kind::unsupportedModel,
            "Unsupported quantization group size " + std::to_string(quantization.groupSize) + " in " + where);
    return quantization;
}

nlohmann::json readJSON(const std::filesystem::path& path) {
    const auto text = readFile(path);
    if (!text) throw RuntimeError(RuntimeError::Kind::invalidModelFiles, "Missing " + path.filename().string());
    if (jsonNestingDepth(*text) > kMaxJSONDepth)
        throw RuntimeError(RuntimeError::Kind::invalidModelFiles, path.filename().string() + " nests deeper than " +
                                                                      std::to_string(kMaxJSONDepth) + " levels");
    nlohmann::json json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        throw RuntimeError(RuntimeError::Kind::invalidModelFiles, path.filename().string() + " is not a JSON object");
    return json;
}

}  // namespace

std::vector<int> parseEOSTokenIds(const nlohmann::json& value) {
    std::vector<int> ids;
    if (value.is_number_integer()) {
        ids.push_back(value.get<int>());
    } else if (value.is_array()) {
        for (const auto& v : value)
            if (v.is_number_integer()) ids.push_back(v.get<int>());
    }
    return ids;
}

ModelConfig ModelConfig::parse(const nlohmann::json& root) {
    // Multimodal exports nest the language model's fields under text_config.
    nlohmann::json c = root;
    if (auto it = root.find("text_config"); it != root.end() && it->is_object())
        for (auto& [key, value] : it->items()) c[key] = value;

    ModelConfig config;
    config.raw = c;
    auto type = c.find("model_type");
    if (type == c.end() || !type->is_string()) throw configError("missing model_type");
    config.modelType = type->get<std::string>();
    if (config.modelType == "qwen3") {
        config.qkNorm = true;
    } else if (config.modelType == "llama" || config.modelType == "qwen2" || config.modelType == "mistral") {
        config.qkNorm = false;
    } else if (config.modelType == "gemma4" || config.modelType == "gemma4_text" || config.modelType == "qwen3_5" ||
               config.modelType == "qwen3_5_text") {
        config.qkNorm = true;  // their own graphs read the rest from `raw`
    } else {
        throw RuntimeError(RuntimeError::Kind::unsupportedModel, "Unsupported model type: " + config.modelType);
    }

    config.hiddenSize = requiredInt(c, "hidden_size");
    config.numLayers = requiredInt(c, "num_hidden_layers");
    config.numHeads = requiredInt(c, "num_attention_heads");
    config.numKVHeads = c.contains("num_key_value_heads") && !c["num_key_value_heads"].is_null()
                            ? requiredInt(c, "num_key_value_heads")
                            : config.numHeads;
    config.intermediateSize = requiredInt(c, "intermediate_size");
    config.vocabSize = requiredInt(c, "vocab_size");
    config.headDim = c.contains("head_dim") && !c["head_dim"].is_null() ? requiredInt(c, "head_dim")
                                                                        : config.hiddenSize / config.numHeads;
    if (config.numHeads % config.numKVHeads != 0)
        throw configError("num_attention_heads is not a multiple of num_key_value_heads");
    if (config.headDim % 2 != 0 || config.headDim <= 0) throw configError("head_dim must be even");
    config.ropeTheta = optionalNumber<double>(c, "rope_theta", 10000.0);
    config.rmsNormEps = optionalNumber<float>(c, "rms_norm_eps", 1e-6f);
    if (c.contains("tie_word_embeddings") && !c["tie_word_embeddings"].is_null())
        config.tieWordEmbeddings = optionalBool(c, "tie_word_embeddings", true);
    if (auto it = c.find("eos_token_id"); it != c.end()) config.eosTokenIds = parseEOSTokenIds(*it);

    if (auto it = c.find("rope_scaling"); it != c.end() && it->is_object()) {
        std::string kind;
        if (auto t = it->find("rope_type"); t != it->end() && t->is_string()) kind = t->get<std::string>();
        else if (auto t2 = it->find("type"); t2 != it->end() && t2->is_string()) kind = t2->get<std::string>();
        auto& s = config.ropeScaling;
        s.factor = optionalNumber<double>(*it, "factor", 1.0);
        if (kind == "default" || kind.empty()) {
            s.type = RopeScaling::Type::none;
        } else if (kind == "linear") {
            s.type = RopeScaling::Type::linear;
        } else if (kind == "llama3") {
            s.type = RopeScaling::Type::llama3;
            s.lowFreqFactor = optionalNumber<double>(*it, "low_freq_factor", 1.0);
            s.highFreqFactor = optionalNumber<double>(*it, "high_freq_factor", 4.0);
            s.originalMaxPositions = optionalNumber<double>(*it, "original_max_position_embeddings", 8192.0);
        } else {
            throw RuntimeError(RuntimeError::Kind::unsupportedModel, "Unsupported rope scaling: " + kind);
        }
    }

    const nlohmann::json* q = nullptr;
    if (auto it = c.find("quantization"); it != c.end() && it->is_object()) q = &*it;
    else if (auto it2 = c.find("quantization_config"); it2 != c.end() && it2->is_object()) q = &*it2;
    if (q) {
        config.quantization = parseQuantization(*q, "config.json");
        for (auto& [key, value] : q->items()) {
            if (value.is_object()) {
                config.quantizationOverrides[key] = parseQuantization(value, key);
            } else if (value.is_boolean()) {
                if (value.get<bool>()) config.quantizationOverrides[key] = config.quantization;
                else config.quantizationOverrides[key] = std::nullopt;
            }
        }
    }
    return config;
}

ModelConfig ModelConfig::load(const std::filesystem::path& folder) {
    ModelConfig config = parse(readJSON(folder / "config.json"));
    const auto generationPath = folder / "generation_config.json";
    if (std::filesystem::exists(generationPath)) {
        std::ifstream in(generationPath);
        nlohmann::json g = nlohmann::json::parse(in, nullptr, false);
        if (g.is_object() && g.contains("eos_token_id")) {
            auto ids = parseEOSTokenIds(g["eos_token_id"]);
            if (!ids.empty()) config.eosTokenIds = ids;
        }
    }
    return config;
}

std::optional<Quantization> ModelConfig::quantizationFor(const std::string& modulePath) const {
    if (auto it = quantizationOverrides.find(modulePath); it != quantizationOverrides.end()) return it->second;
    return quantization;
}

}  // namespace quorvel::lm
