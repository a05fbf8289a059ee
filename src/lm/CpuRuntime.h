// The runtime the application installs: MLX-format snapshots of dense Qwen3 / Llama-family models
// on the CPU, the tokenizer library of lm/tokenizer and the token loop of lm/Generation.
#pragma once

#include <string>
#include <vector>

#include "lm/Runtime.h"
#include "lm/model/CausalModel.h"

namespace quorvel::lm {

class CpuRuntime final : public Runtime {
public:
    explicit CpuRuntime(ModelOptions options = {}) : options_(options) {}

    // The files of a snapshot the runtime reads.
    static const std::vector<std::string>& filePatterns();

    std::shared_ptr<ModelContainer> loadContainer(DownloadSource& source, TokenizerLoader& tokenizerLoader,
                                                  const ModelConfiguration& configuration, bool useLatest,
                                                  const std::function<void(double)>& progress,
                                                  std::stop_token stop) override;
    std::unique_ptr<TokenIterator> makeTokenIterator(const TokenIDs& input, LanguageModel& model, KVCache& cache,
                                                     const GenerateParameters& parameters) override;
    std::unique_ptr<GenerationTask> startGeneration(std::unique_ptr<TokenIterator> iterator, int promptTokenCount,
                                                    const ModelConfiguration& configuration,
                                                    Tokenizer& tokenizer) override;
    std::unique_ptr<Tokenizer> loadTokenizer(const std::filesystem::path& modelFolder, bool strict) override;
    void clearCache() override;

private:
    ModelOptions options_;
};

}  // namespace quorvel::lm
