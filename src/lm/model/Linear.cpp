#include "lm/model/Linear.h"

#include <algorithm>

#include "lm/Numeric.h"

namespace quorvel::lm {

RuntimeError unsupportedModel(const std::string& what) {
    return RuntimeError(RuntimeError::Kind::unsupportedModel, what);
}

std::string WeightLoader::decoderPrefix(const std::string& expected) const {
    for (const char* candidate : {"language_model.model.", "model.language_model.", "model."}) {
        if (weights_.contains(std::string(candidate) + "embed_tokens.weight")) return candidate;
    }
    throw unsupportedModel("Missing tensor: " + expected);
}

WeightLoader::WeightLoader(const std::filesystem::path& folder, const ModelConfig& config, ThreadPool& pool,
                           KernelVariant kernels, std::stop_token stop)
    : weights_(WeightFiles::open(folder)), config_(config), pool_(pool), kernels_(kernels), stop_(std::move(stop)) {}

std::vector<float> WeightLoader::vector(const std::string& name, int size) {
    checkStop();
    if (!weights_.contains(name)) throw unsupportedModel("Missing tensor: " + name);
    const TensorInfo& info = weights_.info(name);
    if (info.elementCount() != size)
        throw unsupportedModel(name + ": expected " + std::to_string(size) + " values, the file has " +
                               std::to_string(info.elementCount()));
    std::vector<float> out(static_cast<size_t>(size));
    if (info.dtype == DType::F32) {
        weights_.read(name, out.data());
    } else if (info.dtype == DType::BF16 || info.dtype == DType::F16) {
        std::vector<uint16_t> raw(static_cast<size_t>(size));
        weights_.read(name, raw.data());
        for (size_t i = 0; i < raw.size(); ++i)
            out[i] = info.dtype == DType::BF16 ? bf16ToFloat(raw[i]) : f16ToFloat(raw[i]);
    } else {
        throw unsupportedModel(name + ": unsupported dtype " + dtypeName(info.dtype));
    }
    used_.insert(name);
    return out;
}

Linear WeightLoader::linear(const std::string& module, int rows, int cols, bool allowFloat) {
    checkStop();
    auto shapeError = [&](int r, int c) {
        return unsupportedModel(module + ": shape " + std::to_string(r) + "x" + std::to_string(c) +
                                " does not match the configuration (" + std::to_string(rows) + "x" +
                                std::to_string(cols) + ")");
    };
    Linear linear;
    if (!weights_.contains(module + ".scales")) {
        if (!weights_.contains(module + ".weight")) throw unsupportedModel("Missing tensor: " + module + ".weight");
        if (!allowFloat)
            throw unsupportedModel(module + " is not quantized; only MLX 4-bit and 8-bit models are supported");
        const TensorInfo& info = weights_.info(module + ".weight");
        if (info.shape.size() != 2) throw unsupportedModel(module + ".weight is not a matrix");
        if (info.shape[0] != rows || info.shape[1] != cols) throw shapeError(int(info.shape[0]), int(info.shape[1]));
        if (cols % 64 != 0)
            throw unsupportedModel(module + ": " + std::to_string(cols) + " columns are not whole groups");
        const std::vector<float> values = vector(module + ".weight", rows * cols);
        const AffineQuantized q = quantizeAffine(values.data(), rows, cols, 8, 64);
        linear.weight = QuantizedMatrix::fromMLX(rows, cols, 8, 64, ScaleFormat::bf16, q.packed.data(), q.scales.data(),
                                                 q.biases.data(), &pool_);
    } else {
        const auto quantization = config_.quantizationFor(module);
        if (!quantization)
            throw unsupportedModel(module + " is quantized but config.json has no quantization entry for it");
        linear.weight = QuantizedMatrix::load(weights_, module, quantization->bits, quantization->groupSize, &pool_);
        if (linear.weight.rows != rows || linear.weight.cols != cols)
            throw shapeError(linear.weight.rows, linear.weight.cols);
        for (const char* part : {".weight", ".scales", ".biases"}) used_.insert(module + part);
    }
    if (weights_.contains(module + ".bias")) linear.bias = vector(module + ".bias", rows);
    linear.kernel = matmulKernel(kernels_, linear.weight);
    return linear;
}

void MatmulRunner::run(std::initializer_list<Target> targets, const float* x, int tokens, int cols) {
    run(targets, x, tokens, cols, RowsDone{});
}

QuantizedActivations& MatmulRunner::block(int cols, int groupSize, bool later) {
    for (Block& b : blocks_)
        if (b.cols == cols && b.groupSize == groupSize && b.later == later) return *b.activations;
    blocks_.push_back({cols, groupSize, later, std::make_unique<QuantizedActivations>()});
    return *blocks_.back().activations;
}

int MatmulRunner::quantizeLater(const Linear& consumer, const float* x, int tokens, int cols) {
    later_.x = x;
    later_.consumer = &consumer;
    later_.tokens = tokens;
    later_.cols = cols;
    later_.block = &block(cols, consumer.weight.groupSize, true);
    later_.block->reshape(tokens, cols, consumer.weight.groupSize);
    for (int t = 0; t < tokens; ++t) later_.block->clearGroupPadding(t);
    return consumer.weight.groupSize;
}

void MatmulRunner::run(std::initializer_list<Target> targets, const float* x, int tokens, int cols, RowsDone done) {
    // Quantize the input once per group size the targets use, unless its producer did.
    auto& prepared = prepared_;
    auto& blockOf = blockOf_;
    prepared.clear();
    blockOf.clear();
    if (later_.x == x && later_.tokens == tokens && later_.cols == cols &&
        std::any_of(targets.begin(), targets.end(), [&](const Target& t) { return t.linear == later_.consumer; })) {
        prepared.push_back({later_.block->groupSize, later_.block});
        later_.x = nullptr;
    }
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
        QuantizedActivations* block = &this->block(cols, w.groupSize, false);
        block->reshape(tokens, cols, w.groupSize);
        pool_.parallelFor(tokens, [&](int t) { block->quantize(x, size_t(cols), t, t + 1); });
        prepared.push_back({w.groupSize, block});
        blockOf.push_back(block);
    }

    const int threads = pool_.threadCount();
    int chunk = (rowsTotal + threads * 6 - 1) / (threads * 6);
    // With many tokens, keep a chunk's weights small enough to stay in the core's cache while
    // every token block passes over them, and whole pairs of row blocks for the tile kernel.
    if (tokens > 1) chunk = std::clamp((chunk + 31) / 32 * 32, 32, 128);
    else chunk = std::max(16, (chunk + 15) / 16 * 16);
    const Target* list = targets.begin();
    const int targetCount = int(targets.size());
    auto& items = items_;
    items.clear();
    if (tokens == 1) {
        // Shrinking chunks: the first as large as a sixth of each thread's share (a thread
        // descheduled while holding one delays the join by no more than that), the last small
        // enough that the thread ending last keeps the others waiting briefly.
        const int shares = threads * 6, align = std::max(16, done.align), smallest = std::max(32, align);
        int remaining = done.call ? list[0].linear->weight.rows : rowsTotal;
        auto split = [&](int target, int rows) {
            for (int r = 0; r < rows;) {
                const int step = std::max(smallest, (remaining / shares + align - 1) / align * align);
                const int end = std::min(rows, r + step);
                items.push_back({target, r, end});
                remaining -= end - r;
                r = end;
            }
        };
        if (done.call) {
            split(-1, list[0].linear->weight.rows);
        } else {
            for (int index = 0; index < targetCount; ++index) split(index, list[index].linear->weight.rows);
        }
    } else if (done.call) {
        // An item is a row range of every target: its chunk is shared out among them.
        const int rows = list[0].linear->weight.rows, align = std::max(tokens > 1 ? 32 : 16, done.align);
        const int step = std::max(align, (chunk / targetCount + align - 1) / align * align);
        for (int r = 0; r < rows; r += step) items.push_back({-1, r, std::min(r + step, rows)});
    } else {
        int index = 0;
        for (const auto& target : targets) {
            for (int r = 0; r < target.linear->weight.rows; r += chunk)
                items.push_back({index, r, std::min(r + chunk, target.linear->weight.rows)});
            ++index;
        }
    }
    auto product = [&](int target, int rowBegin, int rowEnd) {
        const Linear& linear = *list[target].linear;
        const size_t rows = size_t(linear.weight.rows);
        float* out = list[target].out;
        linear.kernel.function(linear.weight, *blockOf[size_t(target)], rowBegin, rowEnd, out, rows);
        const auto& bias = linear.bias;
        if (bias.empty()) return;
        for (int t = 0; t < tokens; ++t)
            for (int r = rowBegin; r < rowEnd; ++r) out[size_t(t) * rows + size_t(r)] += bias[size_t(r)];
    };
    pool_.parallelFor(int(items.size()), [&](int i) {
        const Item& item = items[size_t(i)];
        if (item.target >= 0) {
            product(item.target, item.rowBegin, item.rowEnd);
            return;
        }
        for (int target = 0; target < targetCount; ++target) product(target, item.rowBegin, item.rowEnd);
        done.call(done.context, item.rowBegin, item.rowEnd);
    });
}

}  // namespace quorvel::lm
