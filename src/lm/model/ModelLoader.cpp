#include "lm/ModelConfig.h"
#include "lm/model/CausalModel.h"
#include "lm/model/DenseModel.h"
#include "lm/model/Gemma4Model.h"
#include "lm/model/Qwen35Model.h"

namespace quorvel::lm {

std::unique_ptr<CausalModel> loadCausalModel(const std::filesystem::path& folder, const ModelOptions& options,
                                             std::stop_token stop) {
    const ModelConfig config = ModelConfig::load(folder);
    if (config.modelType == "gemma4" || config.modelType == "gemma4_text")
        return Gemma4Model::load(folder, config, options, stop);
    if (config.modelType == "qwen3_5" || config.modelType == "qwen3_5_text")
        return Qwen35Model::load(folder, config, options, stop);
    return DenseModel::load(folder, config, options, stop);
}

}  // namespace quorvel::lm
