#include "lm/CpuRuntime.h"

#include <malloc.h>

#include <mutex>

#include "lm/Generation.h"
#include "lm/tokenizer/BPETokenizer.h"

namespace quorvel::lm {
namespace {

class ChatInputProcessor final : public InputProcessor {
public:
    explicit ChatInputProcessor(Tokenizer& tokenizer) : tokenizer_(tokenizer) {}
    LMInput prepare(const UserInput& input) override {
        return LMInput{tokenizer_.applyChatTemplate(input.chat, input.tools, input.additionalContext)};
    }

private:
    Tokenizer& tokenizer_;
};

class CpuModelContainer final : public ModelContainer {
public:
    CpuModelContainer(std::unique_ptr<CausalModel> model, std::unique_ptr<Tokenizer> tokenizer,
                      ModelConfiguration configuration)
        : model_(std::move(model)),
          tokenizer_(std::move(tokenizer)),
          processor_(*tokenizer_),
          configuration_(std::move(configuration)) {}

    void perform(const std::function<void(ModelContext&)>& body) override {
        std::lock_guard lock(mutex_);
        ModelContext context{*model_, *tokenizer_, processor_, configuration_};
        body(context);
    }

private:
    std::mutex mutex_;
    std::unique_ptr<CausalModel> model_;
    std::unique_ptr<Tokenizer> tokenizer_;
    ChatInputProcessor processor_;
    ModelConfiguration configuration_;
};

}  // namespace

const std::vector<std::string>& CpuRuntime::filePatterns() {
    static const std::vector<std::string> patterns{"*.safetensors", "*.json", "*.jinja"};
    return patterns;
}

std::shared_ptr<ModelContainer> CpuRuntime::loadContainer(DownloadSource& source, TokenizerLoader& tokenizerLoader,
                                                          const ModelConfiguration& configuration, bool useLatest,
                                                          const std::function<void(double)>& progress,
                                                          std::stop_token stop) {
    if (stop.stop_requested()) throw CancelledError();
    const std::filesystem::path folder =
        source.download(configuration.id, configuration.revision, filePatterns(), useLatest, progress, stop);
    if (stop.stop_requested()) throw CancelledError();
    std::unique_ptr<Tokenizer> tokenizer = tokenizerLoader.load(folder);
    std::unique_ptr<CausalModel> model = loadCausalModel(folder, options_, stop);
    return std::make_shared<CpuModelContainer>(std::move(model), std::move(tokenizer), configuration);
}

std::unique_ptr<TokenIterator> CpuRuntime::makeTokenIterator(const TokenIDs& input, LanguageModel& model,
                                                             KVCache& cache, const GenerateParameters& parameters) {
    auto* dense = dynamic_cast<CausalModel*>(&model);
    if (!dense) throw RuntimeError(RuntimeError::Kind::other, "The model was not loaded by this runtime.");
    return std::make_unique<DenseTokenIterator>(input, *dense, cache, parameters);
}

std::unique_ptr<GenerationTask> CpuRuntime::startGeneration(std::unique_ptr<TokenIterator> iterator,
                                                            int promptTokenCount,
                                                            const ModelConfiguration& configuration,
                                                            Tokenizer& tokenizer) {
    // Stop on the snapshot's EOS ids, the tokenizer's EOS token, the configuration's extra ids and
    // the extra EOS token texts that the tokenizer knows.
    std::set<int32_t> eos(configuration.eosTokenIds.begin(), configuration.eosTokenIds.end());
    if (auto* dense = dynamic_cast<DenseTokenIterator*>(iterator.get()))
        eos.insert(dense->modelEOSTokenIds().begin(), dense->modelEOSTokenIds().end());
    if (auto token = tokenizer.eosToken())
        if (auto id = tokenizer.convertTokenToId(*token)) eos.insert(*id);
    for (const auto& text : configuration.extraEOSTokens)
        if (auto id = tokenizer.convertTokenToId(text)) eos.insert(*id);
    return std::make_unique<ThreadGenerationTask>(std::move(iterator), promptTokenCount, std::move(eos), tokenizer);
}

std::unique_ptr<Tokenizer> CpuRuntime::loadTokenizer(const std::filesystem::path& modelFolder, bool strict) {
    return BPETokenizer::load(modelFolder, strict);
}

void CpuRuntime::clearCache() { ::malloc_trim(0); }

}  // namespace quorvel::lm
