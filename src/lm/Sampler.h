// Picks the next token from logits: argmax at temperature 0; otherwise nucleus (top-p) filtering
// on the untempered distribution, then a draw from the kept tokens at the given temperature.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace quorvel::lm {

class Sampler {
public:
    Sampler(float temperature, float topP, std::optional<uint64_t> seed);
    int32_t sample(const std::vector<float>& logits);

    static int32_t argmax(const std::vector<float>& logits);

private:
    float temperature_;
    float topP_;
    std::mt19937_64 random_;
    std::vector<int32_t> order_;
};

}  // namespace quorvel::lm
