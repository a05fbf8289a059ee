// A downloaded config.json, then generation_config.json (the input's parts, split at NUL).

#include "FuzzInput.h"
#include "lm/ModelConfig.h"
#include "lm/Runtime.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto folder = fuzz::freshFolder();
    const auto parts = fuzz::split(data, size, 2);
    fuzz::writeFile(folder / "config.json", parts[0]);
    if (!parts[1].empty()) fuzz::writeFile(folder / "generation_config.json", parts[1]);
    try {
        const lm::ModelConfig config = lm::ModelConfig::load(folder);
        (void)config.quantizationFor("model.layers.0.self_attn.q_proj");
    } catch (const lm::RuntimeError&) {}
    return 0;
}
