#include "lm/model/DenseModel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <set>

#include "lm/Numeric.h"
#include "lm/SafeTensors.h"
#include "lm/model/KVCacheLayer.h"
#include "lm/model/Ops.h"

namespace quorvel::lm {
namespace {

RuntimeError unsupported(const std::string& what) { return RuntimeError(RuntimeError::Kind::unsupportedModel, what); }

std::vector<double> inverseFrequencies(const ModelConfig& c) {
    const int half = c.headDim / 2;
    std::vector<double> out(static_cast<size_t>(half));
    for (int i = 0; i < half; ++i) out[size_t(i)] = std::pow(c.ropeTheta, -double(2 * i) / double(c.headDim));
    const auto& s = c.ropeScaling;
    if (s.type == RopeScaling::Type::linear) {
        for (double& f : out) f /= s.factor;
    } else if (s.type == RopeScaling::Type::llama3) {
        const double lowWavelength = s.originalMaxPositions / s.lowFreqFactor;
        const double highWavelength = s.originalMaxPositions / s.highFreqFactor;
        for (double& f : out) {
            const double wavelength = 2 * std::numbers::pi / f;
            if (wavelength < highWavelength) continue;
            if (wavelength > lowWavelength) {
                f /= s.factor;
            } else {
                const double smooth = (s.originalMaxPositions / wavelength - s.lowFreqFactor) /
                                      (s.highFreqFactor - s.lowFreqFactor);
                f = (1 - smooth) * f / s.factor + smooth * f;
            }
        }
    }
    return out;
}

}  // namespace

DenseModel::~DenseModel() = default;

std::unique_ptr<DenseModel> DenseModel::load(const std::filesystem::path& folder, const ModelOptions& options,
                                             std::stop_token stop) {
    return load(folder, ModelConfig::load(folder), options, stop);
}

std::unique_ptr<DenseModel> DenseModel::load(const std::filesystem::path& folder, const ModelConfig& config,
                                             const ModelOptions& options, std::stop_token stop) {
    if (config.modelType != "qwen3" && config.modelType != "llama" && config.modelType != "qwen2" &&
        config.modelType != "mistral")
        throw unsupported("Unsupported model type: " + config.modelType);
    const WeightFiles weights = WeightFiles::open(folder);
    std::unique_ptr<DenseModel> model(new DenseModel());
    model->config_ = config;
    model->options_ = options;
    model->pool_ = std::make_unique<ThreadPool>(std::max(1, options.threads));
    std::set<std::string> used;

    auto checkStop = [&] {
        if (stop.stop_requested()) throw CancelledError();
    };
    auto loadVector = [&](const std::string& name, int size) {
        checkStop();
        const TensorInfo& info = weights.info(name);
        if (info.elementCount() != size) throw unsupported(name + ": expected " + std::to_string(size) + " values");
        std::vector<float> out(static_cast<size_t>(size));
        if (info.dtype == DType::F32) {
            weights.read(name, out.data());
        } else if (info.dtype == DType::BF16 || info.dtype == DType::F16) {
            std::vector<uint16_t> raw(static_cast<size_t>(size));
            weights.read(name, raw.data());
            for (size_t i = 0; i < raw.size(); ++i)
                out[i] = info.dtype == DType::BF16 ? bf16ToFloat(raw[i]) : f16ToFloat(raw[i]);
        } else {
            throw unsupported(name + ": unsupported dtype " + dtypeName(info.dtype));
        }
        used.insert(name);
        return out;
    };
    auto loadLinear = [&](const std::string& module, int rows, int cols) {
        checkStop();
        if (!weights.contains(module + ".scales")) {
            if (weights.contains(module + ".weight"))
                throw unsupported(module + " is not quantized; only MLX 4-bit and 8-bit models are supported");
            throw unsupported("Missing tensor: " + module + ".weight");
        }
        const auto quantization = config.quantizationFor(module);
        if (!quantization) throw unsupported(module + " is quantized but config.json has no quantization entry for it");
        Linear linear;
        linear.weight =
            QuantizedMatrix::load(weights, module, quantization->bits, quantization->groupSize, model->pool_.get());
        if (linear.weight.rows != rows || linear.weight.cols != cols)
            throw unsupported(module + ": shape " + std::to_string(linear.weight.rows) + "x" +
                              std::to_string(linear.weight.cols) + " does not match the configuration (" +
                              std::to_string(rows) + "x" + std::to_string(cols) + ")");
        for (const char* part : {".weight", ".scales", ".biases"}) used.insert(module + part);
        if (weights.contains(module + ".bias")) linear.bias = loadVector(module + ".bias", rows);
        linear.kernel = matmulKernel(options.kernels, linear.weight);
        return linear;
    };

    const int hidden = config.hiddenSize, headDim = config.headDim;
    const int qDim = config.numHeads * headDim, kvDim = config.numKVHeads * headDim;
    model->embedding_ = loadLinear("model.embed_tokens", config.vocabSize, hidden);
    for (int i = 0; i < config.numLayers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        Layer layer;
        layer.inputNorm = loadVector(p + "input_layernorm.weight", hidden);
        layer.postAttentionNorm = loadVector(p + "post_attention_layernorm.weight", hidden);
        if (config.qkNorm) {
            layer.qNorm = loadVector(p + "self_attn.q_norm.weight", headDim);
            layer.kNorm = loadVector(p + "self_attn.k_norm.weight", headDim);
        }
        layer.q = loadLinear(p + "self_attn.q_proj", qDim, hidden);
        layer.k = loadLinear(p + "self_attn.k_proj", kvDim, hidden);
        layer.v = loadLinear(p + "self_attn.v_proj", kvDim, hidden);
        layer.o = loadLinear(p + "self_attn.o_proj", hidden, qDim);
        layer.gate = loadLinear(p + "mlp.gate_proj", config.intermediateSize, hidden);
        layer.up = loadLinear(p + "mlp.up_proj", config.intermediateSize, hidden);
        layer.down = loadLinear(p + "mlp.down_proj", hidden, config.intermediateSize);
        model->layers_.push_back(std::move(layer));
    }
    model->finalNorm_ = loadVector("model.norm.weight", hidden);
    // Linear biases (Qwen2, Llama with attention_bias) are read wherever the weights have them.
    if (!config.tieWordEmbeddings.value_or(!weights.contains("lm_head.weight"))) {
        model->head_ = std::make_unique<Linear>(loadLinear("lm_head", config.vocabSize, hidden));
    } else {
        // A tied model's exports may still carry lm_head; the embedding serves as the head.
        for (const char* part : {".weight", ".scales", ".biases"}) used.insert(std::string("lm_head") + part);
    }
    for (const auto& name : weights.names()) {
        if (used.count(name)) continue;
        if (name.size() >= 20 && name.compare(name.size() - 20, 20, "rotary_emb.inv_freq") == 0) continue;
        throw unsupported("Unexpected tensor " + name + " for model type " + config.modelType);
    }
    model->inverseFrequencies_ = inverseFrequencies(config);
    return model;
}

size_t DenseModel::weightBytes() const {
    size_t total = embedding_.weight.byteSize() + (head_ ? head_->weight.byteSize() : 0) + finalNorm_.size() * 4;
    for (const auto& l : layers_) {
        for (const Linear* m : {&l.q, &l.k, &l.v, &l.o, &l.gate, &l.up, &l.down})
            total += m->weight.byteSize() + m->bias.size() * 4;
        total += (l.inputNorm.size() + l.postAttentionNorm.size() + l.qNorm.size() + l.kNorm.size()) * 4;
    }
    return total;
}

KVCache DenseModel::newCache(const GenerateParameters& parameters) {
    if (parameters.kvBits) throw RuntimeError(RuntimeError::Kind::other, "Quantized key-value caches are not supported.");
    if (parameters.maxKVSize)
        throw RuntimeError(RuntimeError::Kind::other, "A limited key-value cache size is not supported.");
    KVCache cache;
    for (int i = 0; i < config_.numLayers; ++i)
        cache.push_back(std::make_unique<DenseKVCacheLayer>(config_.numKVHeads, config_.headDim));
    return cache;
}

void DenseModel::matmul(std::initializer_list<MatmulTarget> targets, const float* x, int tokens, int cols) {
    // Quantize the input once per group size the targets use.
    struct Prepared {
        int groupSize;
        QuantizedActivations* block;
    };
    std::vector<Prepared> prepared;
    std::vector<QuantizedActivations*> blockOf;
    if (activations_.size() < targets.size()) activations_.resize(targets.size());
    int rowsTotal = 0;
    for (const auto& target : targets) {
        const auto& w = target.linear->weight;
        rowsTotal += w.rows;
        auto found = std::find_if(prepared.begin(), prepared.end(),
                                  [&](const Prepared& p) { return p.groupSize == w.groupSize; });
        if (found != prepared.end()) {
            blockOf.push_back(found->block);
            continue;
        }
        QuantizedActivations* block = &activations_[prepared.size()];
        block->reshape(tokens, cols, w.groupSize);
        pool_->parallelFor(tokens, [&](int t) { block->quantize(x, size_t(cols), t, t + 1); });
        prepared.push_back({w.groupSize, block});
        blockOf.push_back(block);
    }

    struct Item {
        int target, rowBegin, rowEnd;
    };
    const int threads = pool_->threadCount();
    int chunk = (rowsTotal + threads * 6 - 1) / (threads * 6);
    // With many tokens, keep a chunk's weights small enough to stay in the core's cache while
    // every token block passes over them, and whole pairs of row blocks for the tile kernel.
    if (tokens > 1) chunk = std::clamp((chunk + 31) / 32 * 32, 32, 128);
    else chunk = std::max(16, (chunk + 15) / 16 * 16);
    std::vector<Item> items;
    int index = 0;
    for (const auto& target : targets) {
        for (int r = 0; r < target.linear->weight.rows; r += chunk)
            items.push_back({index, r, std::min(r + chunk, target.linear->weight.rows)});
        ++index;
    }
    const MatmulTarget* list = targets.begin();
    pool_->parallelFor(int(items.size()), [&](int i) {
        const Item& item = items[size_t(i)];
        const MatmulTarget& target = list[item.target];
        const Linear& linear = *target.linear;
        linear.kernel.function(linear.weight, *blockOf[size_t(item.target)], item.rowBegin, item.rowEnd, target.out,
                               size_t(linear.weight.rows));
    });
}

void DenseModel::attention(int tokens, int start, DenseKVCacheLayer& cache) {
    const int heads = config_.numHeads, headDim = config_.headDim;
    const int perKV = config_.numHeads / config_.numKVHeads;
    const int qDim = heads * headDim;
    const float scale = float(1.0 / std::sqrt(double(headDim)));
    pool_->parallelFor(tokens * heads, [&](int item) {
        const int t = item / heads, h = item % heads, kvHead = h / perKV;
        const float* q = q_.data() + size_t(t) * size_t(qDim) + size_t(h) * size_t(headDim);
        const int n = start + t + 1;
        thread_local std::vector<float> scores;
        if (scores.size() < size_t(n)) scores.resize(size_t(n));
        float* out = attention_.data() + size_t(t) * size_t(qDim) + size_t(h) * size_t(headDim);
        ops::attendOne(q, cache.key(kvHead, 0), cache.value(kvHead, 0), n, headDim, scale, scores.data(), out);
    });
}

void DenseModel::forward(std::span<const int32_t> tokens, KVCache& cache, std::vector<float>& logits,
                         const std::function<bool()>& cancelled) {
    const int count = int(tokens.size());
    if (count == 0) throw RuntimeError(RuntimeError::Kind::other, "No tokens to process.");
    if (int(cache.size()) != config_.numLayers)
        throw RuntimeError(RuntimeError::Kind::other, "The key-value cache does not belong to this model.");
    std::vector<DenseKVCacheLayer*> layerCaches;
    for (auto& layer : cache) {
        auto* dense = dynamic_cast<DenseKVCacheLayer*>(layer.get());
        if (!dense || dense->kvHeads() != config_.numKVHeads || dense->headDim() != config_.headDim ||
            dense->offset() != cache.front()->offset())
            throw RuntimeError(RuntimeError::Kind::other, "The key-value cache does not belong to this model.");
        layerCaches.push_back(dense);
    }
    for (int32_t token : tokens)
        if (token < 0 || token >= config_.vocabSize)
            throw RuntimeError(RuntimeError::Kind::other, "Token id " + std::to_string(token) + " is outside the vocabulary.");

    const int start = layerCaches.front()->offset();
    const int hidden = config_.hiddenSize, headDim = config_.headDim, half = headDim / 2;
    const int qDim = config_.numHeads * headDim, kvDim = config_.numKVHeads * headDim;
    const int inter = config_.intermediateSize;
    const float eps = config_.rmsNormEps;
    const size_t T = size_t(count);
    for (auto* c : layerCaches) c->reserve(start + count);
    auto grow = [](std::vector<float>& v, size_t n) {
        if (v.size() < n) v.resize(n);
    };
    grow(x_, T * size_t(hidden));
    grow(normed_, T * size_t(std::max(hidden, qDim)));
    grow(q_, T * size_t(qDim));
    grow(k_, T * size_t(kvDim));
    grow(v_, T * size_t(kvDim));
    grow(attention_, T * size_t(qDim));
    grow(projected_, T * size_t(hidden));
    grow(gate_, T * size_t(inter));
    grow(up_, T * size_t(inter));
    grow(cos_, T * size_t(half));
    grow(sin_, T * size_t(half));

    pool_->parallelFor(count, [&](int t) {
        embedding_.weight.dequantizeRow(tokens[size_t(t)], x_.data() + size_t(t) * size_t(hidden));
        for (int i = 0; i < half; ++i) {
            const double angle = double(start + t) * inverseFrequencies_[size_t(i)];
            cos_[size_t(t) * size_t(half) + size_t(i)] = float(std::cos(angle));
            sin_[size_t(t) * size_t(half) + size_t(i)] = float(std::sin(angle));
        }
    });

    auto addBias = [](const std::vector<float>& bias, float* out) {
        for (size_t i = 0; i < bias.size(); ++i) out[i] += bias[i];
    };
    for (size_t l = 0; l < layers_.size(); ++l) {
        if (cancelled && cancelled()) throw CancelledError();
        const Layer& L = layers_[l];
        DenseKVCacheLayer& kv = *layerCaches[l];
        pool_->parallelFor(count, [&](int t) {
            const size_t i = size_t(t) * size_t(hidden);
            ops::rmsNorm(x_.data() + i, L.inputNorm.data(), normed_.data() + i, hidden, eps);
        });
        matmul({{&L.q, q_.data()}, {&L.k, k_.data()}, {&L.v, v_.data()}}, normed_.data(), count, hidden);
        pool_->parallelFor(count, [&](int t) {
            float* q = q_.data() + size_t(t) * size_t(qDim);
            float* k = k_.data() + size_t(t) * size_t(kvDim);
            float* v = v_.data() + size_t(t) * size_t(kvDim);
            addBias(L.q.bias, q);
            addBias(L.k.bias, k);
            addBias(L.v.bias, v);
            const float* c = cos_.data() + size_t(t) * size_t(half);
            const float* s = sin_.data() + size_t(t) * size_t(half);
            for (int h = 0; h < config_.numHeads; ++h) {
                float* head = q + size_t(h) * size_t(headDim);
                if (config_.qkNorm) ops::rmsNorm(head, L.qNorm.data(), head, headDim, eps);
                ops::ropeRotateHalf(head, c, s, headDim);
            }
            for (int h = 0; h < config_.numKVHeads; ++h) {
                float* head = k + size_t(h) * size_t(headDim);
                if (config_.qkNorm) ops::rmsNorm(head, L.kNorm.data(), head, headDim, eps);
                ops::ropeRotateHalf(head, c, s, headDim);
                kv.store(h, start + t, head, v + size_t(h) * size_t(headDim));
            }
        });
        attention(count, start, kv);
        matmul({{&L.o, projected_.data()}}, attention_.data(), count, qDim);
        pool_->parallelFor(count, [&](int t) {
            float* x = x_.data() + size_t(t) * size_t(hidden);
            float* o = projected_.data() + size_t(t) * size_t(hidden);
            addBias(L.o.bias, o);
            for (int i = 0; i < hidden; ++i) x[i] += o[i];
            ops::rmsNorm(x, L.postAttentionNorm.data(), normed_.data() + size_t(t) * size_t(hidden), hidden, eps);
        });
        matmul({{&L.gate, gate_.data()}, {&L.up, up_.data()}}, normed_.data(), count, hidden);
        pool_->parallelFor(count, [&](int t) {
            float* g = gate_.data() + size_t(t) * size_t(inter);
            float* u = up_.data() + size_t(t) * size_t(inter);
            addBias(L.gate.bias, g);
            addBias(L.up.bias, u);
            ops::swiglu(g, u, g, inter);
        });
        matmul({{&L.down, projected_.data()}}, gate_.data(), count, inter);
        pool_->parallelFor(count, [&](int t) {
            float* x = x_.data() + size_t(t) * size_t(hidden);
            float* d = projected_.data() + size_t(t) * size_t(hidden);
            addBias(L.down.bias, d);
            for (int i = 0; i < hidden; ++i) x[i] += d[i];
        });
    }
    for (auto* c : layerCaches) c->advance(count);

    ops::rmsNorm(x_.data() + (T - 1) * size_t(hidden), finalNorm_.data(), normed_.data(), hidden, eps);
    logits.resize(size_t(config_.vocabSize));
    const Linear& head = head_ ? *head_ : embedding_;
    matmul({{&head, logits.data()}}, normed_.data(), 1, hidden);
    addBias(head.bias, logits.data());
}

}  // namespace quorvel::lm
