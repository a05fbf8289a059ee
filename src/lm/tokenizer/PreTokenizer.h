#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::lm {

class SplitPattern;

// The "pre_tokenizer" of tokenizer.json: regex and string splits ("Split") and
// the byte-level step ("ByteLevel", optionally with its own GPT-2 split),
// alone or in a "Sequence". Pieces stay raw UTF-8; the byte-to-character map
// is applied by the BPE model.
class PreTokenizer {
public:
    PreTokenizer();
    ~PreTokenizer();
    PreTokenizer(PreTokenizer&&) noexcept;
    PreTokenizer& operator=(PreTokenizer&&) noexcept;

    // Throws TokenizerLibraryError for a type, pattern or option it does not support.
    static PreTokenizer fromJSON(const nlohmann::json& node);

    // Appends the pieces of one section of text (valid UTF-8, already normalised).
    void split(std::string_view text, std::vector<std::string>& pieces) const;

    bool isByteLevel() const { return byteLevel_; }

private:
    enum class Behavior { isolated, removed, mergedWithPrevious, mergedWithNext, contiguous };
    struct Step {
        std::shared_ptr<const SplitPattern> pattern;
        Behavior behavior = Behavior::isolated;
        bool invert = false;
        bool addPrefixSpace = false;  // ByteLevel only
    };

    void addFrom(const nlohmann::json& node);
    static void apply(const Step& step, std::string_view piece, std::vector<std::string>& out);

    std::vector<Step> steps_;
    bool byteLevel_ = false;
};

}  // namespace quorvel::lm
