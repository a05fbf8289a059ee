#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::lm {

class SplitPattern;

// The "pre_tokenizer" of tokenizer.json: regex and string splits ("Split"),
// the byte-level step ("ByteLevel", optionally with its own GPT-2 split) and
// SentencePiece's word-boundary mark ("Metaspace": spaces become the mark, one
// is put in front of a piece, and pieces are cut before each mark), alone or
// in a "Sequence". Pieces stay raw UTF-8; the byte-to-character map is applied
// by the BPE model.
class PreTokenizer {
public:
    PreTokenizer();
    ~PreTokenizer();
    PreTokenizer(PreTokenizer&&) noexcept;
    PreTokenizer& operator=(PreTokenizer&&) noexcept;

    // Throws TokenizerLibraryError for a type, pattern or option it does not support.
    static PreTokenizer fromJSON(const nlohmann::json& node);

    // Appends the pieces of one section of text (valid UTF-8, already normalised).
    // `atStart`: the section begins the input (no added token before it), which
    // Metaspace's "first" scheme asks for.
    void split(std::string_view text, std::vector<std::string>& pieces, bool atStart = true) const;

    bool isByteLevel() const { return byteLevel_; }

private:
    enum class Behavior { isolated, removed, mergedWithPrevious, mergedWithNext, contiguous };
    enum class Prepend { never, first, always };
    struct Step {
        std::shared_ptr<const SplitPattern> pattern;
        Behavior behavior = Behavior::isolated;
        bool invert = false;
        bool addPrefixSpace = false;  // ByteLevel only
        std::string metaspace;        // Metaspace only: the mark
        Prepend prepend = Prepend::never;
    };

    void addFrom(const nlohmann::json& node);
    static void apply(const Step& step, std::string_view piece, bool atStart, std::vector<std::string>& out);

    std::vector<Step> steps_;
    bool byteLevel_ = false;
};

}  // namespace quorvel::lm
