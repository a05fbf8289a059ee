/*
 * Turns template source into a flat token list, alternating between literal text and the insides
 * of tags. The main loop finds the next tag, trims the text before it according to the whitespace
 * signs, emits that text, then lexes the tag up to its end marker. Comments yield no token and raw
 * blocks become plain text. A shared position and line counter move forward together through the
 * helpers, and malformed input ends the run with a TemplateError that carries the line. The list
 * is closed by an end token, which is all that an empty source produces.
 */
#include "lm/template/JinjaLexer.h"

#include "lm/template/ChatTemplate.h"
#include "lm/tokenizer/Utf8.h"

#include <cctype>

namespace quorvel::lm::jinja {

namespace {

// The casts matter because passing a negative char to the cctype functions is undefined, and bytes
// of non-ASCII UTF-8 text can be negative.
bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Single-use scanner: run() moves the token list out, so each source needs a new instance. It
// keeps only a view of the source, which must stay alive until run() returns.
class Lexer {
public:
    explicit Lexer(std::string_view source) : src_(source) {}

    std::vector<Token> run() {
        bool lineStarting = true;   // the text that follows begins a line
        bool stripLeading = false;  // the previous tag ended with "-"
        while (pos_ < src_.size()) {
            // Equals src_.size() when no tag is left; the remaining text is then emitted untrimmed
            // at its end and the loop stops.
            std::size_t at = findTagStart(pos_);
            std::string text(src_.substr(pos_, at - pos_));
            if (stripLeading) {
                std::size_t n = 0;
                while (n < text.size() && isSpace(text[n])) ++n;
                text.erase(0, n);
            }
            char kind = 0, sign = 0;
            if (at < src_.size()) {
                // Reading at + 1 is in range because findTagStart only reports a brace that has a
                // character after it.
                kind = src_[at + 1];
                // A sign must touch the opening marker: in "{{-1}}" the minus strips white space,
                // while in "{{ -1}}" it is an operator.
                if (at + 2 < src_.size() && (src_[at + 2] == '-' || src_[at + 2] == '+')) sign = src_[at + 2];
                if (sign == '-') {
                    while (!text.empty() && isSpace(text.back())) text.pop_back();
                } else if (sign != '+' && kind != '{') {
                    // lstrip_blocks: white space from the line start up to a block or comment tag goes.
                    const auto newline = text.rfind('\n');
                    const std::size_t lineStart = newline == std::string::npos ? 0 : newline + 1;
                    // Without a newline in the text, its start counts as a line start only if the
                    // previous tag left us at one. For "a\n  {% if x %}" lineStart is 2 and the
                    // text shrinks to "a\n"; two spaces between tags on the same line stay.
                    if (lineStart > 0 || lineStarting) {
                        bool blank = true;
                        for (std::size_t i = lineStart; i < text.size(); ++i)
                            if (text[i] != ' ' && text[i] != '\t') blank = false;
                        if (blank) text.erase(lineStart);
                    }
                }
            }
            // Passes the source range as well as the trimmed text, so newlines that were stripped
            // still count towards line numbers.
            emitText(text, pos_, at);
            if (at >= src_.size()) break;
            pos_ = at + 2 + (sign ? 1 : 0);
            std::size_t endStart = 0;
            if (kind == '#') {
                const auto close = src_.find("#}", pos_);
                // Newlines in the comment are counted only after this check, so the error names
                // the line where the comment opens.
                if (close == std::string_view::npos) syntaxError(line_, "unterminated comment");
                countLines(pos_, close + 2);
                endStart = close;
                pos_ = close + 2;
                // The sign before "#}" belongs to the end marker: "-" strips everything that
                // follows, "+" keeps the newline that would otherwise be dropped.
                stripLeading = close > 0 && src_[close - 1] == '-';
                const bool keep = close > 0 && src_[close - 1] == '+';
                lineStarting = finishTag(/*trim=*/!stripLeading && !keep, stripLeading);
                (void)endStart;
                continue;
            }
            const bool block = kind == '%';
            // Must come before blockBegin is pushed, since a raw block leaves no tag tokens. On
            // success lexRaw has already moved pos_ and set both flags for the next round.
            if (block && lexRaw(lineStarting, stripLeading)) continue;
            tokens_.push_back({block ? Token::Type::blockBegin : Token::Type::varBegin, "", line_});
            char endSign = lexInside(block);
            tokens_.push_back({block ? Token::Type::blockEnd : Token::Type::varEnd, "", line_});
            stripLeading = endSign == '-';
            // Only a block tag without an end sign drops the newline after it; output from "{{ x
            // }}" keeps its line break.
            lineStarting = finishTag(block && endSign == 0, stripLeading);
        }
        tokens_.push_back({Token::Type::end, "", line_});
        return std::move(tokens_);
    }

private:
    // Skips lone braces, so "{a{{" gives index 2. A brace that is the last character is plain
    // text.
    std::size_t findTagStart(std::size_t from) const {
        while (true) {
            const auto at = src_.find('{', from);
            if (at == std::string_view::npos || at + 1 >= src_.size()) return src_.size();
            const char next = src_[at + 1];
            if (next == '{' || next == '%' || next == '#') return at;
            from = at + 1;
        }
    }

    std::size_t skipSpaces(std::size_t p) const {
        while (p < src_.size() && isSpace(src_[p])) ++p;
        return p;
    }

    // After "{%": when the tag is "raw", emits everything up to "{% endraw %}" as text.
    bool lexRaw(bool& lineStarting, bool& stripLeading) {
        std::size_t p = skipSpaces(pos_);
        // The name-character check keeps a longer word such as "rawdata" from matching. Returning
        // false leaves pos_ untouched, so the caller can lex the tag as an ordinary block.
        if (src_.compare(p, 3, "raw") != 0 || (p + 3 < src_.size() && isNameChar(src_[p + 3]))) return false;
        p = skipSpaces(p + 3);
        const bool stripAfterBegin = src_.compare(p, 3, "-%}") == 0;
        if (!stripAfterBegin && src_.compare(p, 2, "%}") != 0) return false;
        p += stripAfterBegin ? 3 : 2;
        // Only "-%}" drops white space after the opening tag; a newline right after a plain "%}"
        // stays in the raw text.
        if (stripAfterBegin) p = skipSpaces(p);
        // Find "{%[-+] endraw [-+]%}".
        std::size_t search = p;
        while (true) {
            const auto open = src_.find("{%", search);
            if (open == std::string_view::npos) syntaxError(line_, "missing 'endraw'");
            std::size_t q = open + 2;
            const char sign = (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) ? src_[q] : 0;
            if (sign) ++q;
            q = skipSpaces(q);
            if (src_.compare(q, 6, "endraw") != 0) {
                // Some other tag inside the raw block: it remains part of the text, and the search
                // resumes just past its opening marker.
                search = open + 2;
                continue;
            }
            q = skipSpaces(q + 6);
            char endSign = 0;
            if (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) endSign = src_[q++];
            if (src_.compare(q, 2, "%}") != 0) syntaxError(line_, "malformed 'endraw'");
            std::string text(src_.substr(p, open - p));
            if (sign == '-') {
                while (!text.empty() && isSpace(text.back())) text.pop_back();
            } else if (sign != '+') {
                const auto newline = text.rfind('\n');
                const std::size_t lineStart = newline == std::string::npos ? 0 : newline + 1;
                // Text without a newline shares its line with the opening tag, so its blanks are
                // content: "{% raw %}  {% endraw %}" yields two spaces.
                bool blank = newline != std::string::npos;
                for (std::size_t i = lineStart; i < text.size(); ++i)
                    if (text[i] != ' ' && text[i] != '\t') blank = false;
                if (blank) text.erase(lineStart);
            }
            // Counts from pos_ rather than p, to include newlines within the opening tag and in
            // the white space skipped after it.
            emitText(text, pos_, open);
            countLines(open, q + 2);
            pos_ = q + 2;
            stripLeading = endSign == '-';
            lineStarting = finishTag(endSign == 0, stripLeading);
            return true;
        }
    }

    void countLines(std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to && i < src_.size(); ++i)
            if (src_[i] == '\n') ++line_;
    }

    void emitText(const std::string& text, std::size_t from, std::size_t to) {
        // The token is pushed before counting, so it carries the line on which its source range
        // starts.
        if (!text.empty()) tokens_.push_back({Token::Type::text, text, line_});
        countLines(from, to);
    }

    // After a tag: "-" swallows all following white space, trim_blocks one newline.
    // Returns whether what follows starts a line.
    bool finishTag(bool trimNewline, bool stripAll) {
        if (stripAll) {
            const std::size_t start = pos_;
            while (pos_ < src_.size() && isSpace(src_[pos_])) ++pos_;
            countLines(start, pos_);
            // True only if the last character swallowed was a newline; after "\n  " the position
            // is already past the indentation.
            return pos_ > start && src_[pos_ - 1] == '\n';
        }
        // Removes at most one newline, so "\n\n" leaves an empty line in the output.
        if (trimNewline && pos_ < src_.size() && src_[pos_] == '\n') {
            ++pos_;
            ++line_;
            return true;
        }
        return false;
    }

    // Lexes the inside of a tag up to its end marker; returns the end's sign ('-', '+' or 0).
    char lexInside(bool block) {
        int depth = 0;
        const char closer = block ? '%' : '}';
        while (true) {
            while (pos_ < src_.size() && isSpace(src_[pos_])) {
                if (src_[pos_] == '\n') ++line_;
                ++pos_;
            }
            if (pos_ >= src_.size()) syntaxError(line_, block ? "unterminated block tag" : "unterminated expression");
            // End markers count only outside brackets. In "{{ {'a': 1}}}" the first "}" closes the
            // dict at depth 1, and the next two then end the tag.
            if (depth == 0) {
                // Tested before operators, otherwise the minus of "-%}" would become a token of
                // its own.
                if ((src_[pos_] == '-' || src_[pos_] == '+') &&
                    src_.compare(pos_ + 1, 2, std::string{closer, '}'}) == 0) {
                    const char sign = src_[pos_];
                    if (sign == '+' && !block) syntaxError(line_, "unexpected '+'");
                    pos_ += 3;
                    return sign;
                }
                if (src_.compare(pos_, 2, std::string{closer, '}'}) == 0) {
                    pos_ += 2;
                    return 0;
                }
            }
            const char c = src_[pos_];
            if (isNameStart(c)) {
                const std::size_t start = pos_;
                while (pos_ < src_.size() && isNameChar(src_[pos_])) ++pos_;
                tokens_.push_back({Token::Type::name, std::string(src_.substr(start, pos_ - start)), line_});
            } else if (std::isdigit(static_cast<unsigned char>(c))) {
                lexNumber();
            } else if (c == '\'' || c == '"') {
                lexString(c);
            } else {
                static const char* const twoChar[] = {"**", "//", "==", "!=", "<=", ">="};
                std::string op;
                // Two-character operators are tried first, so "<=" does not split into "<" and
                // "=". A lone "!" matches neither list and is rejected.
                for (const char* candidate : twoChar)
                    if (src_.compare(pos_, 2, candidate) == 0) op = candidate;
                if (op.empty()) {
                    if (std::string_view("+-*/%~<>=.,:|()[]{}").find(c) == std::string_view::npos)
                        syntaxError(line_, std::string("unexpected character '") + c + "'");
                    op = std::string(1, c);
                }
                if (op == "(" || op == "[" || op == "{") ++depth;
                if (op == ")" || op == "]" || op == "}") --depth;
                pos_ += op.size();
                tokens_.push_back({Token::Type::op, op, line_});
            }
        }
    }

    // Reads an unsigned literal; a leading minus is a separate operator token. Underscores are
    // dropped before conversion, so "1_000" becomes 1000.
    void lexNumber() {
        const std::size_t start = pos_;
        bool isFloat = false;
        while (pos_ < src_.size() && (std::isdigit(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '_'))
            ++pos_;
        // The dot needs a digit after it, so in "1.x" the number ends at 1 and the dot becomes an
        // operator.
        if (pos_ + 1 < src_.size() && src_[pos_] == '.' && std::isdigit(static_cast<unsigned char>(src_[pos_ + 1]))) {
            isFloat = true;
            ++pos_;
            while (pos_ < src_.size() && (std::isdigit(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '_'))
                ++pos_;
        }
        if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
            std::size_t p = pos_ + 1;
            if (p < src_.size() && (src_[p] == '+' || src_[p] == '-')) ++p;
            // Scans ahead with p and commits only when a digit follows, so "2e" yields the integer
            // 2 and then the name "e".
            if (p < src_.size() && std::isdigit(static_cast<unsigned char>(src_[p]))) {
                isFloat = true;
                pos_ = p;
                while (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) ++pos_;
            }
        }
        std::string digits;
        for (char ch : src_.substr(start, pos_ - start))
            if (ch != '_') digits += ch;
        Token token{isFloat ? Token::Type::floating : Token::Type::integer, digits, line_};
        try {
            if (isFloat) token.floating = std::stod(digits);
            else token.integer = std::stoll(digits);
        } catch (const std::exception&) {
            // Turns the exceptions of stod and stoll into a template error; 9223372036854775808,
            // one above the 64-bit signed maximum, ends up here.
            syntaxError(line_, "number out of range: " + digits);
        }
        tokens_.push_back(std::move(token));
    }

    void lexString(char quote) {
        ++pos_;
        std::string value;
        while (true) {
            if (pos_ >= src_.size()) syntaxError(line_, "unterminated string");
            const char c = src_[pos_++];
            if (c == quote) break;
            if (c == '\n') ++line_;
            if (c != '\\') {
                value += c;
                continue;
            }
            if (pos_ >= src_.size()) syntaxError(line_, "unterminated string");
            const char e = src_[pos_++];
            switch (e) {
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'r': value += '\r'; break;
            case '0': value += '\0'; break;
            case 'a': value += '\a'; break;
            case 'b': value += '\b'; break;
            case 'f': value += '\f'; break;
            case 'v': value += '\v'; break;
            case '\\': value += '\\'; break;
            case '\'': value += '\''; break;
            case '"': value += '"'; break;
            case '\n': ++line_; break;  // line continuation
            case 'x':
            case 'u':
            case 'U': {
                // The digit count is fixed by the letter, so "\x414" is "A" followed by a plain
                // "4".
                const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                if (pos_ + digits > src_.size()) syntaxError(line_, "truncated escape in string");
                const std::string hex(src_.substr(pos_, digits));
                for (char h : hex)
                    if (!std::isxdigit(static_cast<unsigned char>(h))) syntaxError(line_, "malformed escape in string");
                const auto cp = static_cast<char32_t>(std::stoul(hex, nullptr, 16));
                // Surrogates and values above 0x10FFFF are not Unicode scalar values and have no
                // valid UTF-8 encoding.
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) syntaxError(line_, "invalid code point in string");
                utf8::append(value, cp);
                pos_ += digits;
                break;
            }
            default:  // Python keeps unknown escapes as they are
                value += '\\';
                value += e;
            }
        }
        // line_ has moved past any newlines in the literal, so a multi-line string carries the
        // line of its closing quote.
        tokens_.push_back({Token::Type::string, value, line_});
    }

    std::string_view src_;
    std::size_t pos_ = 0;
    // Starts at 1. Code that moves pos_ over a newline must also advance this, or later tokens and
    // errors report the wrong line.
    int line_ = 1;
    std::vector<Token> tokens_;
};

}  // namespace

// Never returns. The lexer relies on this, for example when it reads src_[pos_] straight after an
// end-of-input check.
void syntaxError(int line, const std::string& message) {
    throw TemplateError(message + " (line " + std::to_string(line) + ")");
}

std::vector<Token> lex(std::string_view source) { return Lexer(source).run(); }

}  // namespace quorvel::lm::jinja
