#include "lm/tokenizer/PreTokenizer.h"

#include "lm/tokenizer/TokenizerErrors.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <utility>

namespace quorvel::lm {

namespace {

// The split GPT-2 style byte-level pre-tokenizers apply when "use_regex" is on.
constexpr const char* kGpt2Pattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

std::string escapeLiteral(std::string_view text) {
    std::string out = "\\Q";
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "\E" inside the literal would end the quoting: split it.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'E') {
            out += "\\E\\\\\\Q";
            continue;
        }
        out += text[i];
    }
    return out + "\\E";
}

// PCRE2's \s also matches U+180E, which left the Unicode white space in 6.3; the reference
// tokenizers (Oniguruma) follow the current definition: U+0009-000D, U+0085 and the Z categories.
std::string withUnicodeWhiteSpace(std::string_view pattern) {
    constexpr std::string_view space = "\\t-\\r\\x{85}\\p{Z}";
    std::string out;
    out.reserve(pattern.size() + 32);
    bool inClass = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char next = pattern[i + 1];
            if (next == 'Q') {  // \Q...\E is literal text
                const auto end = pattern.find("\\E", i + 2);
                const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
                out.append(pattern.substr(i, stop - i));
                i = stop - 1;
                continue;
            }
            if (next == 's') {
                out += inClass ? std::string(space) : "[" + std::string(space) + "]";
            } else if (next == 'S' && !inClass) {
                out += "[^" + std::string(space) + "]";
            } else {
                out += c;
                out += next;
            }
            ++i;
            continue;
        }
        if (!inClass && c == '[') {
            inClass = true;
            out += c;
            // A ']' right after '[' or '[^' is a literal member.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
            continue;
        }
        if (inClass && c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {  // [:alpha:]
            const auto end = pattern.find(":]", i + 2);
            if (end != std::string_view::npos) {
                out.append(pattern.substr(i, end + 2 - i));
                i = end + 1;
                continue;
            }
        }
        if (inClass && c == ']') inClass = false;
        out += c;
    }
    return out;
}

}  // namespace

// A compiled PCRE2 pattern (UTF, Unicode properties, JIT when available).
class SplitPattern {
public:
    explicit SplitPattern(const std::string& source) {
        const std::string pattern = withUnicodeWhiteSpace(source);
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                              &error, &offset, nullptr);
        if (!code_) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(error, message, sizeof message);
            throw invalidTokenizerFile("tokenizer.json: the split pattern does not compile at offset " +
                                       std::to_string(offset) + ": " + reinterpret_cast<const char*>(message));
        }
        jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
    }
    ~SplitPattern() { pcre2_code_free(code_); }
    SplitPattern(const SplitPattern&) = delete;
    SplitPattern& operator=(const SplitPattern&) = delete;

    // Calls found(begin, end) for every non-overlapping match, left to right.
    template <typename Found>
    void forEachMatch(std::string_view text, Found&& found) const {
        pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
        if (!data) throw std::bad_alloc();
        const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
        PCRE2_SIZE start = 0;
        while (start <= text.size()) {
            const int rc = jit_ ? pcre2_jit_match(code_, subject, text.size(), start, 0, data, nullptr)
                                : pcre2_match(code_, subject, text.size(), start, PCRE2_NO_UTF_CHECK, data, nullptr);
            if (rc == PCRE2_ERROR_NOMATCH) break;
            if (rc < 0) {
                pcre2_match_data_free(data);
                throw TokenizerLibraryError(
                    TokenizerLibraryError::Kind::other,
                    "the split pattern failed to match (PCRE2 error " + std::to_string(rc) + ")");
            }
            const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
            const std::size_t begin = ovector[0], end = ovector[1];
            if (end > begin) {
                found(begin, end);
                start = end;
            } else {
                // An empty match splits nothing: step over one whole character.
                start = end + 1;
                while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
            }
        }
        pcre2_match_data_free(data);
    }

private:
    pcre2_code* code_ = nullptr;
    bool jit_ = false;
};

PreTokenizer::PreTokenizer() = default;
PreTokenizer::~PreTokenizer() = default;
PreTokenizer::PreTokenizer(PreTokenizer&&) noexcept = default;
PreTokenizer& PreTokenizer::operator=(PreTokenizer&&) noexcept = default;

PreTokenizer PreTokenizer::fromJSON(const nlohmann::json& node) {
    PreTokenizer p;
    if (!node.is_null()) p.addFrom(node);
    return p;
}

void PreTokenizer::addFrom(const nlohmann::json& node) {
    const std::string type = node.value("type", "");
    if (type == "Sequence") {
        for (const auto& inner : node.at("pretokenizers")) addFrom(inner);
        return;
    }
    if (type == "Split") {
        Step step;
        const auto& pattern = node.at("pattern");
        if (pattern.contains("Regex")) {
            step.pattern = std::make_shared<SplitPattern>(pattern.at("Regex").get<std::string>());
        } else if (pattern.contains("String")) {
            step.pattern = std::make_shared<SplitPattern>(escapeLiteral(pattern.at("String").get<std::string>()));
        } else {
            throw invalidTokenizerFile(
                "tokenizer.json: a Split pre-tokenizer has neither a Regex nor a String pattern");
        }
        const std::string behavior = node.value("behavior", "Isolated");
        if (behavior == "Isolated") step.behavior = Behavior::isolated;
        else if (behavior == "Removed") step.behavior = Behavior::removed;
        else if (behavior == "MergedWithPrevious") step.behavior = Behavior::mergedWithPrevious;
        else if (behavior == "MergedWithNext") step.behavior = Behavior::mergedWithNext;
        else if (behavior == "Contiguous") step.behavior = Behavior::contiguous;
        else throw unsupportedTokenizer("tokenizer.json: unsupported Split behavior \"" + behavior + "\"");
        step.invert = node.value("invert", false);
        steps_.push_back(std::move(step));
        return;
    }
    if (type == "ByteLevel") {
        byteLevel_ = true;
        Step step;
        step.addPrefixSpace = node.value("add_prefix_space", false);
        if (node.value("use_regex", true)) step.pattern = std::make_shared<SplitPattern>(kGpt2Pattern);
        if (step.pattern || step.addPrefixSpace) steps_.push_back(std::move(step));
        return;
    }
    if (type == "Metaspace") {
        Step step;
        const auto replacement = node.find("replacement");
        if (replacement == node.end() || !replacement->is_string() || replacement->get<std::string>().empty())
            throw invalidTokenizerFile("tokenizer.json: a Metaspace pre-tokenizer has no replacement");
        step.metaspace = replacement->get<std::string>();
        std::string scheme = "always";
        if (const auto it = node.find("prepend_scheme"); it != node.end() && it->is_string())
            scheme = it->get<std::string>();
        if (scheme == "always") step.prepend = Prepend::always;
        else if (scheme == "first") step.prepend = Prepend::first;
        else if (scheme == "never") step.prepend = Prepend::never;
        else throw unsupportedTokenizer("tokenizer.json: unsupported Metaspace prepend_scheme \"" + scheme + "\"");
        // Files from before prepend_scheme say add_prefix_space; false means never.
        if (const auto it = node.find("add_prefix_space"); it != node.end() && it->is_boolean() && !it->get<bool>()) {
            if (node.contains("prepend_scheme") && step.prepend != Prepend::never)
                throw invalidTokenizerFile("tokenizer.json: Metaspace add_prefix_space contradicts its prepend_scheme");
            step.prepend = Prepend::never;
        }
        if (node.value("split", true)) {
            step.pattern = std::make_shared<SplitPattern>(escapeLiteral(step.metaspace));
            step.behavior = Behavior::mergedWithNext;
        }
        steps_.push_back(std::move(step));
        return;
    }
    throw unsupportedTokenizer("tokenizer.json: unsupported pre-tokenizer type \"" + type + "\"");
}

void PreTokenizer::apply(const Step& step, std::string_view piece, bool atStart, std::vector<std::string>& out) {
    std::string prefixed;
    if (step.addPrefixSpace && !piece.empty() && piece.front() != ' ') {
        prefixed = " " + std::string(piece);
        piece = prefixed;
    }
    if (!step.metaspace.empty()) {
        for (char c : piece) {
            if (c == ' ') prefixed += step.metaspace;
            else prefixed += c;
        }
        const bool marked = prefixed.compare(0, step.metaspace.size(), step.metaspace) == 0;
        if (!marked && (step.prepend == Prepend::always || (step.prepend == Prepend::first && atStart)))
            prefixed.insert(0, step.metaspace);
        piece = prefixed;
    }
    if (!step.pattern) {
        out.emplace_back(piece);
        return;
    }
    // Alternating (gap, match) spans; `invert` swaps which of them is the delimiter.
    struct Span {
        std::size_t begin, end;
        bool delimiter;
    };
    std::vector<Span> spans;
    std::size_t last = 0;
    step.pattern->forEachMatch(piece, [&](std::size_t begin, std::size_t end) {
        if (begin > last) spans.push_back({last, begin, step.invert});
        spans.push_back({begin, end, !step.invert});
        last = end;
    });
    if (last < piece.size()) spans.push_back({last, piece.size(), step.invert});

    const std::size_t firstOut = out.size();
    bool previousWasDelimiter = false;
    bool pendingForNext = false;
    for (const Span& span : spans) {
        std::string_view text = piece.substr(span.begin, span.end - span.begin);
        if (!span.delimiter) {
            if (pendingForNext) out.back() += text;
            else out.emplace_back(text);
            pendingForNext = false;
            previousWasDelimiter = false;
            continue;
        }
        switch (step.behavior) {
        case Behavior::isolated: out.emplace_back(text); break;
        case Behavior::removed: break;
        case Behavior::mergedWithPrevious:
            if (out.size() > firstOut && !previousWasDelimiter) out.back() += text;
            else out.emplace_back(text);
            break;
        case Behavior::mergedWithNext:
            // A delimiter right after another one stays alone; only the last joins the next piece.
            out.emplace_back(text);
            pendingForNext = true;
            break;
        case Behavior::contiguous:
            if (previousWasDelimiter && out.size() > firstOut) out.back() += text;
            else out.emplace_back(text);
            break;
        }
        previousWasDelimiter = true;
    }
}

void PreTokenizer::split(std::string_view text, std::vector<std::string>& pieces, bool atStart) const {
    if (steps_.empty()) {
        if (!text.empty()) pieces.emplace_back(text);
        return;
    }
    std::vector<std::string> current{std::string(text)};
    std::vector<std::string> next;
    for (const Step& step : steps_) {
        next.clear();
        // Only the first piece of the input's first section begins the input.
        for (size_t i = 0; i < current.size(); ++i) apply(step, current[i], atStart && i == 0, next);
        std::swap(current, next);
    }
    for (auto& piece : current)
        if (!piece.empty()) pieces.push_back(std::move(piece));
}

}  // namespace quorvel::lm
