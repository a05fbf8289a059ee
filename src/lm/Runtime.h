// The on-device language-model runtime as the model service sees it.
//
// Everything here is synchronous and may block for a long time (reading weights, generating tokens):
// callers run it on a worker thread. Cancellation reaches a blocking call through a std::stop_token
// (loads) or GenerationTask::cancel() (generations). Nothing in this header knows about the service,
// the executor or any platform.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>

#include "lm/ChatInput.h"
#include "lm/DownloadSource.h"
#include "lm/GenerationTask.h"
#include "lm/KVCache.h"
#include "lm/LanguageModel.h"
#include "lm/ModelContainer.h"
#include "lm/RuntimeErrors.h"
#include "lm/RuntimeParameters.h"
#include "lm/Tokenizer.h"

namespace quorvel::lm {

// The runtime's entry points. The application installs the real one; tests install a fake.
class Runtime {
public:
    virtual ~Runtime() = default;

    // Downloads through `source` (with the runtime's own file patterns and the configuration's
    // revision), loads the tokenizer through `tokenizerLoader` and reads the weights. `progress`
    // may be empty. Throws RuntimeError, the source's and loader's errors unchanged, and
    // CancelledError when `stop` is requested.
    virtual std::shared_ptr<ModelContainer> loadContainer(DownloadSource& source, TokenizerLoader& tokenizerLoader,
                                                          const ModelConfiguration& configuration, bool useLatest,
                                                          const std::function<void(double)>& progress,
                                                          std::stop_token stop) = 0;

    // The iterator keeps references to model and cache; both must outlive the generation task.
    virtual std::unique_ptr<TokenIterator> makeTokenIterator(const TokenIDs& input, LanguageModel& model,
                                                             KVCache& cache, const GenerateParameters& parameters) = 0;

    // Starts generating at once (on a thread of the runtime's own) and streams its events.
    virtual std::unique_ptr<GenerationTask> startGeneration(std::unique_ptr<TokenIterator> iterator,
                                                            int promptTokenCount,
                                                            const ModelConfiguration& configuration,
                                                            Tokenizer& tokenizer) = 0;

    // The tokenizer library: loads the tokenizer of a local model folder. Strict mode rejects
    // tokenizer types the library does not know. Throws TokenizerLibraryError.
    virtual std::unique_ptr<Tokenizer> loadTokenizer(const std::filesystem::path& modelFolder, bool strict) = 0;

    // Gives cached scratch memory back to the system after an unload.
    virtual void clearCache() = 0;
};

}  // namespace quorvel::lm
