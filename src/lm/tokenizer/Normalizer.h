#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::lm {

// The "normalizer" of tokenizer.json: Unicode normal forms (NFC, NFD, NFKC,
// NFKD), literal replacements ("Replace" with a String pattern) and "Prepend",
// alone or in a "Sequence". Input and output are valid UTF-8.
class Normalizer {
public:
    Normalizer() = default;  // identity
    // Throws TokenizerLibraryError for a type it does not know when strict; otherwise skips it.
    static Normalizer fromJSON(const nlohmann::json& node, bool strict);

    std::string normalize(std::string_view text) const;
    bool isIdentity() const { return steps_.empty(); }

private:
    enum class Form { nfc, nfd, nfkc, nfkd, replace, prepend };
    struct Step {
        Form form;
        std::string pattern, content;  // replace: pattern -> content; prepend: content
    };
    void addFrom(const nlohmann::json& node, bool strict);
    std::vector<Step> steps_;
};

}  // namespace quorvel::lm
