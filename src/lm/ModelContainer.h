#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "lm/LanguageModel.h"
#include "lm/RuntimeParameters.h"
#include "lm/Tokenizer.h"

namespace quorvel::lm {

// What exclusive access to a loaded container hands out. References are valid for the duration
// of the perform() body.
struct ModelContext {
    LanguageModel& model;
    Tokenizer& tokenizer;
    InputProcessor& processor;
    const ModelConfiguration& configuration;
};

class ModelContainer {
public:
    virtual ~ModelContainer() = default;

    // Runs body with exclusive access to the model; concurrent callers are serialised.
    virtual void perform(const std::function<void(ModelContext&)>& body) = 0;

    template <typename F>
    auto performWith(F&& body) -> std::invoke_result_t<F, ModelContext&> {
        using R = std::invoke_result_t<F, ModelContext&>;
        if constexpr (std::is_void_v<R>) {
            perform([&](ModelContext& context) { body(context); });
        } else {
            std::optional<R> result;
            perform([&](ModelContext& context) { result.emplace(body(context)); });
            return std::move(*result);
        }
    }
};

}  // namespace quorvel::lm
