#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::lm::jinja {

struct Token {
    enum class Type { text, varBegin, varEnd, blockBegin, blockEnd, name, string, integer, floating, op, end };
    Type type;
    std::string text;
    int line = 0;
    std::int64_t integer = 0;
    double floating = 0;
};

// Splits template source into text and the tokens inside its tags, with trim_blocks and lstrip_blocks on;
// the last token is `end`. Throws TemplateError with the line.
std::vector<Token> lex(std::string_view source);

// Throws TemplateError naming the line.
[[noreturn]] void syntaxError(int line, const std::string& message);

}  // namespace quorvel::lm::jinja
