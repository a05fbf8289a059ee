/*
 * Tests a Gemma 4 decoder on tiny snapshots that TinyGemma writes into temporary folders. The main
 * test runs a slow double-precision decoder over the same weights and compares its logits with
 * those of the loaded model, first for a block of prompt tokens and then one token at a time.
 * Further tests require equal greedy tokens across thread counts, chunk sizes and trimmed caches,
 * and check the GELU gate and the logit soft-cap both against their formulas and for equal results
 * wherever an element falls. The last one edits config.json after the weights are written and
 * expects an error message that names what no longer fits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "ReferenceWeights.h"
#include "testing/lm/TinyFamilies.h"
#include "TinyModel.h"
#include "lm/Sampler.h"
#include "lm/model/CausalModel.h"
#include "lm/model/Gemma4Model.h"
#include "lm/model/Ops.h"

namespace quorvel::lm {
namespace {

using testing::ReferenceWeights;
using testing::SnapshotBuilder;
using testing::TempDir;
using testing::TinyGemma;
using testing::Vec;

// The decoder from its published equations, in double precision.
std::vector<Vec> referenceLogits(const std::filesystem::path& folder, const TinyGemma& g,
                                 const std::vector<int32_t>& tokens) {
    ReferenceWeights w(folder);
    const std::string& m = g.prefix;
    const int L = g.layers, P = g.perLayer;
    // Indexed by layer, then by position. Layers that share another layer's keys and values leave
    // their own lists empty.
    std::vector<std::vector<Vec>> keys(static_cast<size_t>(L)), values(static_cast<size_t>(L));
    std::vector<Vec> out;
    // Rotates one head in place. For d = 8 and partial = 0.5 a full layer gets rotated = 2, so
    // pairs (0, 4) and (1, 5) turn while (2, 6) and (3, 7) pass through unchanged. At position 0
    // every angle is zero and the head stays as it was.
    auto rope = [&](double* head, int d, int position, bool full) {
        // Rotate-half pairs (i, i + d/2); full layers rotate only the first partial * d/2 pairs,
        // with frequencies over the whole head.
        const int rotated = full ? int(g.partial * d / 2) : d / 2;
        const double theta = full ? g.fullTheta : g.slidingTheta;
        for (int i = 0; i < rotated; ++i) {
            const double angle = position * std::pow(theta, -2.0 * i / d);
            // Both halves of the pair are read before either is written, because the second
            // assignment still needs the old first value.
            const double a = head[i], b = head[i + d / 2];
            head[i] = a * std::cos(angle) - b * std::sin(angle);
            head[i + d / 2] = b * std::cos(angle) + a * std::sin(angle);
        }
    };
    // The tanh form of GELU, not the exact one with the error function; gelu(1) comes to about
    // 0.8412.
    auto gelu = [](double x) {
        return 0.5 * x * (1 + std::tanh(std::sqrt(2 / std::numbers::pi) * (x + 0.044715 * x * x * x)));
    };
    const Vec finalNorm = w.vector(m + "norm.weight"),
              projectionNorm = w.vector(m + "per_layer_projection_norm.weight");
    // Tokens are taken strictly in order. Causality needs no mask here, since the key and value
    // lists hold nothing beyond the current position.
    for (size_t pos = 0; pos < tokens.size(); ++pos) {
        Vec x = w.matrix(m + "embed_tokens")[size_t(tokens[pos])];
        for (double& v : x) v *= std::sqrt(double(g.hidden));
        // Per-layer inputs.
        Vec projection = w.apply(m + "per_layer_model_projection", x);
        // Token ids at or above perLayerVocab have no row in the per-layer table. They get zeros,
        // so only the projection of the main embedding contributes to their per-layer input.
        Vec embedded = tokens[pos] < g.perLayerVocab ? w.matrix(m + "embed_tokens_per_layer")[size_t(tokens[pos])]
                                                     : Vec(size_t(L * P), 0.0);
        std::vector<Vec> perLayer;
        // The projection and the per-layer embedding both hold L * P numbers, P for each layer in
        // turn. With P = 64, layer 2 reads elements 128 to 191.
        for (int l = 0; l < L; ++l) {
            Vec slice(projection.begin() + l * P, projection.begin() + (l + 1) * P);
            for (double& v : slice) v /= std::sqrt(double(g.hidden));
            slice = ReferenceWeights::rmsNorm(slice, &projectionNorm);
            // The sum of the two sources is divided by the square root of two, which keeps its
            // size near that of one source. The division also applies when the embedded part is
            // all zeros.
            for (int i = 0; i < P; ++i)
                slice[size_t(i)] =
                    (slice[size_t(i)] + embedded[size_t(l * P + i)] * std::sqrt(double(P))) / std::sqrt(2.0);
            perLayer.push_back(slice);
        }
        for (int l = 0; l < L; ++l) {
            const std::string p = m + "layers." + std::to_string(l) + ".";
            const int d = g.dim(l);
            const Vec inputNorm = w.vector(p + "input_layernorm.weight");
            const Vec n = ReferenceWeights::rmsNorm(x, &inputNorm);
            Vec q = w.apply(p + "self_attn.q_proj", n);
            const Vec qNorm = w.vector(p + "self_attn.q_norm.weight");
            // Each query head is normalized on its own with the same q_norm weights, and only then
            // rotated. Normalizing the whole vector at once would mix the scales of the heads.
            for (int h = 0; h < g.heads; ++h) {
                Vec head(q.begin() + h * d, q.begin() + (h + 1) * d);
                head = ReferenceWeights::rmsNorm(head, &qNorm);
                rope(head.data(), d, int(pos), g.full(l));
                std::copy(head.begin(), head.end(), q.begin() + h * d);
            }
            // A sharing layer computes queries only; its keys and values come from the layer that
            // g.source names.
            if (!g.sharing(l)) {
                Vec k = w.apply(p + "self_attn.k_proj", n), v = w.apply(p + "self_attn.v_proj", n);
                const Vec kNorm = w.vector(p + "self_attn.k_norm.weight");
                for (int h = 0; h < g.kvHeads; ++h) {
                    Vec head(k.begin() + h * d, k.begin() + (h + 1) * d);
                    head = ReferenceWeights::rmsNorm(head, &kNorm);
                    rope(head.data(), d, int(pos), g.full(l));
                    std::copy(head.begin(), head.end(), k.begin() + h * d);
                    // Values are normalized without a learned weight and are not rotated; position
                    // enters through queries and keys alone.
                    Vec vh(v.begin() + h * d, v.begin() + (h + 1) * d);
                    vh = ReferenceWeights::rmsNorm(vh, nullptr);
                    std::copy(vh.begin(), vh.end(), v.begin() + h * d);
                }
                // Appended before the attention below, whose loop runs up to and including the
                // current position.
                keys[size_t(l)].push_back(k);
                values[size_t(l)].push_back(v);
            }
            // For a sharing layer, the source must be an earlier layer that owns its keys. It has
            // then already appended this position's entry, and K[pos] exists.
            const auto& K = keys[size_t(g.source(l))];
            const auto& V = values[size_t(g.source(l))];
            // First position a sliding layer may see. With a window of 8, position 10 starts at 3
            // and covers the eight positions 3 to 10. The comparison comes first because the
            // subtraction is unsigned and would wrap around while the window is not yet full.
            const size_t first = !g.full(l) && pos + 1 > size_t(g.window) ? pos + 1 - size_t(g.window) : 0;
            Vec attention(size_t(g.heads * d), 0.0);
            for (int h = 0; h < g.heads; ++h) {
                // Several query heads read one key/value head: with 4 heads and 2 key/value heads,
                // heads 0 and 1 use the first and heads 2 and 3 the second.
                const int kvHead = h / (g.heads / g.kvHeads);
                std::vector<double> scores;
                // Subtracting the largest score before the exponential keeps each term at or below
                // 1, with at least one equal to 1, so the sum can neither overflow nor be zero.
                double maximum = -1e300;
                for (size_t j = first; j <= pos; ++j) {
                    double s = 0;  // scale 1: the norms keep queries and keys at unit size
                    for (int i = 0; i < d; ++i) s += q[size_t(h * d + i)] * K[j][size_t(kvHead * d + i)];
                    scores.push_back(s);
                    maximum = std::max(maximum, s);
                }
                double total = 0;
                // Replaces each score by its exponential while summing, so scores[j - first] /
                // total below is the softmax weight.
                for (double& s : scores) total += (s = std::exp(s - maximum));
                // Scores are counted from the start of the window, values by absolute position,
                // hence the two different indices.
                for (size_t j = first; j <= pos; ++j)
                    for (int i = 0; i < d; ++i)
                        attention[size_t(h * d + i)] += scores[j - first] / total * V[j][size_t(kvHead * d + i)];
            }
            const Vec postAttention = w.vector(p + "post_attention_layernorm.weight");
            // The normalization applies to the branch's output, before it is added to x. The
            // feed-forward and per-layer branches below follow the same pattern.
            ReferenceWeights::add(
                x, ReferenceWeights::rmsNorm(w.apply(p + "self_attn.o_proj", attention), &postAttention));
            const Vec preFF = w.vector(p + "pre_feedforward_layernorm.weight");
            const Vec n2 = ReferenceWeights::rmsNorm(x, &preFF);
            Vec gate = w.apply(p + "mlp.gate_proj", n2);
            const Vec up = w.apply(p + "mlp.up_proj", n2);
            for (size_t i = 0; i < gate.size(); ++i) gate[i] = gelu(gate[i]) * up[i];
            const Vec postFF = w.vector(p + "post_feedforward_layernorm.weight");
            ReferenceWeights::add(x, ReferenceWeights::rmsNorm(w.apply(p + "mlp.down_proj", gate), &postFF));
            // The third branch takes x without normalizing it first, and gates it with the input
            // prepared for this very layer.
            Vec plGate = w.apply(p + "per_layer_input_gate", x);
            for (int i = 0; i < P; ++i) plGate[size_t(i)] = gelu(plGate[size_t(i)]) * perLayer[size_t(l)][size_t(i)];
            const Vec postPL = w.vector(p + "post_per_layer_input_norm.weight");
            ReferenceWeights::add(x, ReferenceWeights::rmsNorm(w.apply(p + "per_layer_projection", plGate), &postPL));
            // Scales the whole running state, not just the last branch, so it has to come after
            // all three additions.
            const double scalar = w.vector(p + "layer_scalar")[0];
            for (double& v : x) v *= scalar;
        }
        // The embedding matrix also serves as the output projection, giving one logit per
        // vocabulary row.
        Vec logits = w.apply(m + "embed_tokens", ReferenceWeights::rmsNorm(x, &finalNorm));
        // Squeezes logits into the range from -softcap to softcap. Since tanh is increasing, their
        // order is kept.
        for (double& v : logits) v = std::tanh(v / g.softcap) * g.softcap;
        out.push_back(logits);
    }
    return out;
}

// Ids 300, 311 and 260 lie beyond the 256 rows of the per-layer embedding, so the prompt exercises
// both the table and the zero fallback.
const std::vector<int32_t> prompt = {5, 17, 300, 3, 64, 99, 311, 8, 42, 250, 7, 260};

TEST(Gemma4Model, ForwardPassMatchesADoublePrecisionReference) {
    struct Variant {
        const char* name;
        TinyGemma gemma;
    };
    std::vector<Variant> variants{{"float per-layer projection, multimodal names", {}}};
    TinyGemma quantized;
    quantized.floatProjection = false;
    quantized.prefix = "model.";
    variants.push_back({"quantized per-layer projection, text-only names", quantized});
    for (const auto& v : variants) {
        TempDir dir;
        v.gemma.write(dir.path());
        // The reference returns logits for all twelve positions, while the model returns only
        // those of the last token it was given.
        const auto expected = referenceLogits(dir.path(), v.gemma, prompt);
        auto model = loadCausalModel(dir.path(), ModelOptions{2, bestKernelVariant()});
        ASSERT_NE(dynamic_cast<Gemma4Model*>(model.get()), nullptr);
        EXPECT_EQ(model->eosTokenIds(), (std::vector<int>{1, 106}));
        auto cache = model->newCache({});
        EXPECT_EQ(cache.size(), 4u) << "the sharing layers hold no cache of their own";
        std::vector<float> logits;
        // Most of the prompt at once, then one token at a time across the window's edge.
        const size_t head = 7;
        model->forward(std::span(prompt.data(), head), cache, logits);
        std::vector<std::vector<float>> got{logits};
        for (size_t i = head; i < prompt.size(); ++i) {
            model->forward(std::span(&prompt[i], 1), cache, logits);
            got.push_back(logits);
        }
        for (size_t k = 0; k < got.size(); ++k) {
            // The first result belongs to the seventh token, so got[0] is compared with
            // expected[6] and got[5] with expected[11].
            const auto& want = expected[head - 1 + k];
            double magnitude = 0, worst = 0, error = 0, norm = 0;
            for (double x : want) magnitude = std::max(magnitude, std::fabs(x));
            for (size_t i = 0; i < want.size(); ++i) {
                worst = std::max(worst, std::fabs(got[k][i] - want[i]));
                error += (got[k][i] - want[i]) * (got[k][i] - want[i]);
                norm += want[i] * want[i];
            }
            // int8 activations cost about half a percent per product, over six layers of them.
            EXPECT_LT(worst, 0.05 * magnitude) << v.name << " position " << head - 1 + k;
            // Relative error over the whole vector. It catches a deviation spread over many logits
            // that the looser limit on the single worst one would let through.
            EXPECT_LT(std::sqrt(error / norm), 0.02) << v.name << " position " << head - 1 + k;
            EXPECT_GT(magnitude, 1.0) << v.name << ": degenerate logits prove nothing";
            EXPECT_LE(magnitude, 10.0) << "soft-capped";
        }
    }
}

// Feeds the input in pieces of at most chunk tokens, then appends the most likely token steps
// times. The input must not be empty and chunk must be above zero, since the first choice reads
// the logits of the last piece. The final token is fed to the model too, so the cache ends up
// holding input.size() + steps more tokens.
std::vector<int32_t> greedy(CausalModel& model, KVCache& cache, const std::vector<int32_t>& input, int steps,
                            size_t chunk) {
    std::vector<float> logits;
    for (size_t offset = 0; offset < input.size(); offset += chunk)
        model.forward(std::span(input.data() + offset, std::min(chunk, input.size() - offset)), cache, logits);
    std::vector<int32_t> out;
    for (int i = 0; i < steps; ++i) {
        out.push_back(Sampler::argmax(logits));
        model.forward(std::span(&out.back(), 1), cache, logits);
    }
    return out;
}

TEST(Gemma4Model, GreedyTokensDoNotDependOnThreadsChunksOrPrefixReuse) {
    TempDir dir;
    TinyGemma g;
    g.write(dir.path());
    std::vector<int32_t> longPrompt;
    for (int i = 0; i < 30; ++i) longPrompt.push_back(int32_t((i * 37 + 11) % g.vocab));
    auto one = loadCausalModel(dir.path(), ModelOptions{1, bestKernelVariant()});
    auto four = loadCausalModel(dir.path(), ModelOptions{4, bestKernelVariant()});
    auto c1 = one->newCache({});
    const auto expected = greedy(*one, c1, longPrompt, 10, 512);
    // Chunk 512 takes the 30-token prompt in one call, 3 in ten calls and 1 in thirty; each run
    // begins with an empty cache.
    for (size_t chunk : {size_t(512), size_t(3), size_t(1)}) {
        auto c = four->newCache({});
        EXPECT_EQ(greedy(*four, c, longPrompt, 10, chunk), expected) << "chunk " << chunk;
    }
    // A cache trimmed back to a shared prefix continues like a fresh one.
    std::vector<int32_t> other(longPrompt.begin(), longPrompt.begin() + 20);
    other.insert(other.end(), {1, 2, 3, 4, 5, 6});
    auto reused = four->newCache({});
    // Run only for its effect on the cache, which then holds 20 shared tokens, 6 different ones
    // and 2 generated ones.
    greedy(*four, reused, other, 2, 512);
    for (auto& layer : reused) {
        ASSERT_TRUE(layer->isTrimmable());
        // Trim takes the number of tokens to drop, not the length to keep: here 28 - 20 = 8.
        layer->trim(layer->offset() - 20);
    }
    EXPECT_EQ(greedy(*four, reused, std::vector<int32_t>(longPrompt.begin() + 20, longPrompt.end()), 10, 512),
              expected);
}

// The activation on its own: the tiny models' widths are multiples of eight, so their products
// never reach the elements after the last group of eight. An element's result must not depend on
// whether it falls in a vector or in that tail (row ranges, hence tails, change with threads), and
// the tails of the curve (where tanh saturates and its exponential overflows) must stay finite.
TEST(Gemma4Model, GeluTanhOfEachElementMatchesTheFormulaWhereverItFalls) {
    const double root = std::sqrt(2 / std::numbers::pi);
    std::vector<float> gate, up;
    // Gates climb from -12 to about 12 in slightly uneven steps, while the second factor cycles
    // through 0.5 to 0.9 so that a mismatch between the two inputs would show.
    for (int i = 0; i < 61; ++i) {
        gate.push_back(-12.0f + 0.4f * float(i) + 0.013f * float(i % 7));
        up.push_back(0.5f + 0.1f * float(i % 5));
    }
    for (float x : {-1e30f, -200.0f, -40.0f, 0.0f, 40.0f, 200.0f, 1e30f}) {
        gate.push_back(x);
        up.push_back(1.0f);
    }
    // 68 elements, that is eight groups of eight and a tail of four, which holds the gates 0, 40,
    // 200 and 1e30.
    const size_t n = gate.size();
    std::vector<float> all(n);
    ops::geglu(gate.data(), up.data(), all.data(), int(n));
    for (size_t i = 0; i < n; ++i) {
        const double x = gate[i];
        const double want = 0.5 * x * (1 + std::tanh(root * (x + 0.044715 * x * x * x))) * up[i];
        // The absolute part of the tolerance matters for large negative gates, where the expected
        // value is zero or nearly so and a relative bound would leave no room.
        EXPECT_NEAR(all[i], want, 1e-7 + 2e-6 * std::fabs(want)) << "gate " << x;
    }
    // Every start and length, so that each element passes through the vector lanes and the tail.
    for (size_t from = 0; from < 9; ++from)
        for (size_t count : {size_t(1), size_t(7), size_t(8), size_t(13), n - from}) {
            std::vector<float> part(count);
            ops::geglu(gate.data() + from, up.data() + from, part.data(), int(count));
            for (size_t i = 0; i < count; ++i)
                ASSERT_EQ(part[i], all[from + i]) << "from " << from << ", count " << count << ", element " << i;
        }
}

// The logit soft-cap on its own: close to cap * tanh(x / cap) on both sides of where its two
// forms meet (|x / cap| = 0.625), near zero, where it saturates, and for logits too large for the
// exponential; the same bits in the vector lanes and in the tail.
TEST(Gemma4Model, SoftcapFollowsTanhAcrossItsRange) {
    // With this cap the two forms meet at 0.625 * 30 = 18.75, which is why 18.74 and 18.76 appear
    // below with both signs.
    const float cap = 30.0f;
    std::vector<float> logits;
    for (int i = 0; i < 83; ++i) logits.push_back(-90.0f + 2.2f * float(i) + 0.017f * float(i % 5));
    for (float x :
         {-1e30f, -3000.0f, -18.76f, -18.74f, -1e-6f, -0.0f, 0.0f, 3e-5f, 0.3f, 18.74f, 18.76f, 3000.0f, 1e30f})
        logits.push_back(x);
    const size_t n = logits.size();
    // The soft-cap overwrites its input, so it works on a copy and the original logits remain for
    // computing the expected values.
    std::vector<float> all = logits;
    ops::softcap(all.data(), int(n), cap);
    for (size_t i = 0; i < n; ++i) {
        const double want = std::tanh(double(logits[i]) / cap) * cap;
        // The absolute term is tiny, which makes this in effect a relative check: even the logit
        // -1e-6 must be right to about six parts in ten million.
        EXPECT_NEAR(all[i], want, 1e-30 + 6e-7 * std::fabs(want)) << "logit " << logits[i];
    }
    for (size_t from = 0; from < 9; ++from)
        for (size_t count : {size_t(1), size_t(7), size_t(8), size_t(13), n - from}) {
            // Cut afresh from the uncapped logits each time; reusing an already processed buffer
            // would cap it twice.
            std::vector<float> part(logits.begin() + long(from), logits.begin() + long(from + count));
            ops::softcap(part.data(), int(count), cap);
            for (size_t i = 0; i < count; ++i)
                ASSERT_EQ(part[i], all[from + i]) << "from " << from << ", count " << count << ", element " << i;
        }
}

// Each case changes only config.json, so the tensors on disk stay valid for the old settings and
// the loader has to report the disagreement.
TEST(Gemma4Model, LoadingNamesTheFaultyTensor) {
    struct Case {
        const char* name;
        std::function<void(TinyGemma&, nlohmann::json&)> change;
        const char* message;
    };
    // In the first case, 6 layers * 128 = 768 columns are expected where the file holds 6 * 64 =
    // 384. In the third, layer 4 stops sharing and so needs a key norm that was not written for
    // it.
    const std::vector<Case> cases = {
        {"missing per-layer gate",
         [](TinyGemma&, nlohmann::json& c) { c["text_config"]["hidden_size_per_layer_input"] = 128; },
         "language_model.model.embed_tokens_per_layer: shape 256x384 does not match the configuration (256x768)"},
        {"double-wide MLP off", [](TinyGemma&, nlohmann::json& c) { c["text_config"]["use_double_wide_mlp"] = false; },
         "language_model.model.layers.4.mlp.gate_proj: shape 256x64 does not match the configuration (128x64)"},
        {"no layer sharing", [](TinyGemma&, nlohmann::json& c) { c["text_config"]["num_kv_shared_layers"] = 0; },
         "Missing tensor: language_model.model.layers.4.self_attn.k_norm.weight"},
        {"unknown layer type",
         [](TinyGemma&, nlohmann::json& c) { c["text_config"]["layer_types"][0] = "chunked_attention"; },
         "Unsupported layer type \"chunked_attention\""},
        {"mixture of experts", [](TinyGemma&, nlohmann::json& c) { c["text_config"]["enable_moe_block"] = true; },
         "Unsupported Gemma 4 variant: enable_moe_block"},
        {"unknown model type", [](TinyGemma&, nlohmann::json& c) { c["text_config"]["model_type"] = "gemma5_text"; },
         "Unsupported model type: gemma5_text"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        TinyGemma g;
        g.write(dir.path());
        auto config = nlohmann::json::parse(testing::readFile(dir / "config.json"));
        c.change(g, config);
        testing::writeFile(dir / "config.json", config.dump());
        try {
            loadCausalModel(dir.path());
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const RuntimeError& e) {
            // Only a part of the message has to match, so the loader may add context around it.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace quorvel::lm
