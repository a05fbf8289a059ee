// Pieces the decoder graphs share: quantized linear layers read by name from a snapshot, and one
// parallel job over several of them that read the same input.
#pragma once

#include <initializer_list>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "lm/ModelConfig.h"
#include "lm/QuantizedMatrix.h"
#include "lm/Runtime.h"
#include "lm/SafeTensors.h"
#include "lm/ThreadPool.h"
#include "lm/kernels/Kernels.h"

namespace quorvel::lm {

struct Linear {
    QuantizedMatrix weight;
    MatmulKernel kernel;
    std::vector<float> bias;
    int rows() const { return weight.rows; }
};

RuntimeError unsupportedModel(const std::string& what);

// Reads tensors by name, checks them against the configuration and remembers which were used, so
// that whatever is left over can be refused by name.
class WeightLoader {
public:
    WeightLoader(const std::filesystem::path& folder, const ModelConfig& config, ThreadPool& pool,
                 KernelVariant kernels, std::stop_token stop);

    bool contains(const std::string& name) const { return weights_.contains(name); }
    // Where the text decoder's tensors start: multimodal snapshots keep it under a language-model prefix.
    // Throws naming `expected` (the embedding tensor the model's own layout would have) when none matches.
    std::string decoderPrefix(const std::string& expected) const;
    // A float vector of exactly `size` values (F32, BF16 or F16).
    std::vector<float> vector(const std::string& name, int size);
    // "<module>.weight/.scales/.biases" as quantized by MLX, `rows` x `cols`. A module stored in
    // float (no .scales) is quantized here to 8 bits when `allowFloat`.
    Linear linear(const std::string& module, int rows, int cols, bool allowFloat = false);
    void markUsed(const std::string& name) { used_.insert(name); }
    // Throws for the first tensor neither used nor accepted by `ignore`.
    template <typename F>
    void refuseLeftovers(F&& ignore) const {
        for (const auto& name : weights_.names()) {
            if (used_.count(name) || ignore(name)) continue;
            throw unsupportedModel("Unexpected tensor " + name + " for model type " + config_.modelType);
        }
    }

private:
    void checkStop() const {
        if (stop_.stop_requested()) throw CancelledError();
    }
    WeightFiles weights_;
    const ModelConfig& config_;
    ThreadPool& pool_;
    KernelVariant kernels_;
    std::stop_token stop_;
    std::set<std::string> used_;
};

// y_i = W_i x for several matrices with the same input, as one parallel job: x is quantized once
// per group size, and rows of all targets are handed out together.
class MatmulRunner {
public:
    struct Target {
        const Linear* linear;
        float* out;  // tokens * rows
    };
    // Called on the thread that computed them, once rows [begin, end) of every target are final for
    // every token.
    struct RowsDone {
        void (*call)(const void* context, int begin, int end) = nullptr;
        const void* context = nullptr;
        int align = 16;  // every range but the last starts and ends on a multiple of this
    };
    explicit MatmulRunner(ThreadPool& pool) : pool_(pool) {}
    void run(std::initializer_list<Target> targets, const float* x, int tokens, int cols);
    // Targets of equal row counts, handed out by row range over all of them, so element-wise work
    // on their outputs runs in the same parallel loop instead of one of its own. Ranges are
    // multiples of `align` rows (a multiple of 16) but for the last.
    template <typename F>
    void runThen(std::initializer_list<Target> targets, const float* x, int tokens, int cols, const F& done,
                 int align = 16) {
        run(targets, x, tokens, cols,
            RowsDone{[](const void* c, int begin, int end) { (*static_cast<const F*>(c))(begin, end); }, &done, align});
    }

    // For an input that the parallel loop producing it quantizes range by range as each range is
    // final, so that the next run() of `consumer` on x (tokens x cols) does not pass over it on
    // one thread: returns the group size those ranges must be multiples of. Every range must be
    // quantized before that run.
    int quantizeLater(const Linear& consumer, const float* x, int tokens, int cols);
    // Quantizes elements [begin, end) of token t of that input: multiples of the group size.
    void quantizeRange(int t, int begin, int end) {
        later_.block->quantizeGroups(later_.x + size_t(t) * size_t(later_.cols), t, begin / later_.block->groupSize,
                                     end / later_.block->groupSize);
    }

private:
    struct Prepared {
        int groupSize;
        QuantizedActivations* block;
    };
    struct Item {
        int target, rowBegin, rowEnd;
    };
    void run(std::initializer_list<Target> targets, const float* x, int tokens, int cols, RowsDone done);

    struct Later {
        const float* x = nullptr;
        const Linear* consumer = nullptr;
        int tokens = 0, cols = 0;
        QuantizedActivations* block = nullptr;
    };

    ThreadPool& pool_;
    struct Block {
        int cols, groupSize;
        bool later;
        std::unique_ptr<QuantizedActivations> activations;
    };
    // One block per input width and group size, and apart for inputs quantized by their producer:
    // a block reshaped to a narrower width clears what the wider one wrote on every call.
    QuantizedActivations& block(int cols, int groupSize, bool later);

    Later later_;
    std::vector<Block> blocks_;
    // Reused between calls: a decode step makes hundreds of them.
    std::vector<Prepared> prepared_;
    std::vector<QuantizedActivations*> blockOf_;
    std::vector<Item> items_;
};

}  // namespace quorvel::lm
