#include "lm/Sampler.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quorvel::lm {

Sampler::Sampler(float temperature, float topP, std::optional<uint64_t> seed)
    : temperature_(temperature), topP_(topP), random_(seed ? *seed : std::random_device{}()) {}

int32_t Sampler::argmax(const std::vector<float>& logits) {
    int32_t best = 0;
    for (size_t i = 1; i < logits.size(); ++i)
        if (logits[i] > logits[size_t(best)]) best = int32_t(i);
    return best;
}

int32_t Sampler::sample(const std::vector<float>& logits) {
    if (temperature_ <= 0 || logits.empty()) return argmax(logits);
    const size_t n = logits.size();
    if (topP_ >= 1.0f) {  // no nucleus: draw from the whole distribution
        const double top = *std::max_element(logits.begin(), logits.end());
        double sum = 0;
        for (float l : logits) sum += std::exp((double(l) - top) / double(temperature_));
        const double u = double(random_() >> 11) * 0x1.0p-53 * sum;
        double running = 0;
        for (size_t i = 0; i < n; ++i) {
            running += std::exp((double(logits[i]) - top) / double(temperature_));
            if (u < running) return int32_t(i);
        }
        return argmax(logits);
    }
    const double maximum = *std::max_element(logits.begin(), logits.end());
    // Tokens more than 30 below the best weigh under e^-30 each: together they cannot move the
    // nucleus, so only the others are weighed and sorted.
    order_.clear();
    for (size_t i = 0; i < n; ++i)
        if (double(logits[i]) >= maximum - 30) order_.push_back(int32_t(i));
    double total = 0;
    for (int32_t i : order_) total += std::exp(double(logits[size_t(i)]) - maximum);
    const size_t candidates = order_.size();

    // Most likely first (ties by id). Only as many as the nucleus needs are sorted: try the
    // top 64, then four times as many, until the kept mass reaches top-p.
    auto before = [&](int32_t a, int32_t b) {
        return logits[size_t(a)] > logits[size_t(b)] || (logits[size_t(a)] == logits[size_t(b)] && a < b);
    };
    const double topP = std::clamp(double(topP_), 0.0, 1.0);
    size_t kept = 0;
    for (size_t sorted = std::min<size_t>(64, candidates);; sorted = std::min(candidates, sorted * 4)) {
        std::partial_sort(order_.begin(), order_.begin() + std::ptrdiff_t(sorted), order_.end(), before);
        // A token stays while the mass of the tokens before it is below top-p.
        double mass = 0;
        kept = 0;
        while (kept < sorted && (kept == 0 || mass < topP * total)) {
            mass += std::exp(double(logits[size_t(order_[kept])]) - maximum);
            ++kept;
        }
        if (kept < sorted || sorted == candidates || mass >= topP * total) break;
    }

    std::vector<double> weights(kept);
    double sum = 0;
    const double top = logits[size_t(order_[0])];
    for (size_t i = 0; i < kept; ++i) {
        weights[i] = std::exp((double(logits[size_t(order_[i])]) - top) / double(temperature_));
        sum += weights[i];
    }
    const double u = double(random_() >> 11) * 0x1.0p-53 * sum;
    double running = 0;
    for (size_t i = 0; i < kept; ++i) {
        running += weights[i];
        if (u < running) return order_[i];
    }
    return order_[kept - 1];
}

}  // namespace quorvel::lm
