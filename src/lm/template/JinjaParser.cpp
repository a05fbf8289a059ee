#include "lm/template/JinjaParser.h"

#include "lm/template/ChatTemplate.h"
#include "lm/template/JinjaStrings.h"
#include "lm/tokenizer/Utf8.h"

#include <cctype>
#include <set>

namespace quorvel::lm::jinja {

namespace {

struct Token {
    enum class Type { text, varBegin, varEnd, blockBegin, blockEnd, name, string, integer, floating, op, end };
    Type type;
    std::string text;
    int line = 0;
    std::int64_t integer = 0;
    double floating = 0;
};

[[noreturn]] void fail(int line, const std::string& message) {
    throw TemplateError(message + " (line " + std::to_string(line) + ")");
}

bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

class Lexer {
public:
    explicit Lexer(std::string_view source) : src_(source) {}

    std::vector<Token> run() {
        bool lineStarting = true;  // the text that follows begins a line
        bool stripLeading = false;  // the previous tag ended with "-"
        while (pos_ < src_.size()) {
            std::size_t at = findTagStart(pos_);
            std::string text(src_.substr(pos_, at - pos_));
            if (stripLeading) {
                std::size_t n = 0;
                while (n < text.size() && isSpace(text[n])) ++n;
                text.erase(0, n);
            }
            char kind = 0, sign = 0;
            if (at < src_.size()) {
                kind = src_[at + 1];
                if (at + 2 < src_.size() && (src_[at + 2] == '-' || src_[at + 2] == '+')) sign = src_[at + 2];
                if (sign == '-') {
                    while (!text.empty() && isSpace(text.back())) text.pop_back();
                } else if (sign != '+' && kind != '{') {
                    // lstrip_blocks: white space from the line start up to a block or comment tag goes.
                    const auto newline = text.rfind('\n');
                    const std::size_t lineStart = newline == std::string::npos ? 0 : newline + 1;
                    if (lineStart > 0 || lineStarting) {
                        bool blank = true;
                        for (std::size_t i = lineStart; i < text.size(); ++i)
                            if (text[i] != ' ' && text[i] != '\t') blank = false;
                        if (blank) text.erase(lineStart);
                    }
                }
            }
            emitText(text, pos_, at);
            if (at >= src_.size()) break;
            pos_ = at + 2 + (sign ? 1 : 0);
            std::size_t endStart = 0;
            if (kind == '#') {
                const auto close = src_.find("#}", pos_);
                if (close == std::string_view::npos) fail(line_, "unterminated comment");
                countLines(pos_, close + 2);
                endStart = close;
                pos_ = close + 2;
                stripLeading = close > 0 && src_[close - 1] == '-';
                const bool keep = close > 0 && src_[close - 1] == '+';
                lineStarting = finishTag(/*trim=*/!stripLeading && !keep, stripLeading);
                (void)endStart;
                continue;
            }
            const bool block = kind == '%';
            if (block && lexRaw(lineStarting, stripLeading)) continue;
            tokens_.push_back({block ? Token::Type::blockBegin : Token::Type::varBegin, "", line_});
            char endSign = lexInside(block);
            tokens_.push_back({block ? Token::Type::blockEnd : Token::Type::varEnd, "", line_});
            stripLeading = endSign == '-';
            lineStarting = finishTag(block && endSign == 0, stripLeading);
        }
        tokens_.push_back({Token::Type::end, "", line_});
        return std::move(tokens_);
    }

private:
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
        if (src_.compare(p, 3, "raw") != 0 || (p + 3 < src_.size() && isNameChar(src_[p + 3]))) return false;
        p = skipSpaces(p + 3);
        const bool stripAfterBegin = src_.compare(p, 3, "-%}") == 0;
        if (!stripAfterBegin && src_.compare(p, 2, "%}") != 0) return false;
        p += stripAfterBegin ? 3 : 2;
        if (stripAfterBegin) p = skipSpaces(p);
        // Find "{%[-+] endraw [-+]%}".
        std::size_t search = p;
        while (true) {
            const auto open = src_.find("{%", search);
            if (open == std::string_view::npos) fail(line_, "missing 'endraw'");
            std::size_t q = open + 2;
            const char sign = (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) ? src_[q] : 0;
            if (sign) ++q;
            q = skipSpaces(q);
            if (src_.compare(q, 6, "endraw") != 0) {
                search = open + 2;
                continue;
            }
            q = skipSpaces(q + 6);
            char endSign = 0;
            if (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) endSign = src_[q++];
            if (src_.compare(q, 2, "%}") != 0) fail(line_, "malformed 'endraw'");
            std::string text(src_.substr(p, open - p));
            if (sign == '-') {
                while (!text.empty() && isSpace(text.back())) text.pop_back();
            } else if (sign != '+') {
                const auto newline = text.rfind('\n');
                const std::size_t lineStart = newline == std::string::npos ? 0 : newline + 1;
                bool blank = newline != std::string::npos;
                for (std::size_t i = lineStart; i < text.size(); ++i)
                    if (text[i] != ' ' && text[i] != '\t') blank = false;
                if (blank) text.erase(lineStart);
            }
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
            return pos_ > start && src_[pos_ - 1] == '\n';
        }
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
            if (pos_ >= src_.size()) fail(line_, block ? "unterminated block tag" : "unterminated expression");
            if (depth == 0) {
                if ((src_[pos_] == '-' || src_[pos_] == '+') && src_.compare(pos_ + 1, 2, std::string{closer, '}'}) == 0) {
                    const char sign = src_[pos_];
                    if (sign == '+' && !block) fail(line_, "unexpected '+'");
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
                for (const char* candidate : twoChar)
                    if (src_.compare(pos_, 2, candidate) == 0) op = candidate;
                if (op.empty()) {
                    if (std::string_view("+-*/%~<>=.,:|()[]{}").find(c) == std::string_view::npos)
                        fail(line_, std::string("unexpected character '") + c + "'");
                    op = std::string(1, c);
                }
                if (op == "(" || op == "[" || op == "{") ++depth;
                if (op == ")" || op == "]" || op == "}") --depth;
                pos_ += op.size();
                tokens_.push_back({Token::Type::op, op, line_});
            }
        }
    }

    void lexNumber() {
        const std::size_t start = pos_;
        bool isFloat = false;
        while (pos_ < src_.size() && (std::isdigit(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '_')) ++pos_;
        if (pos_ + 1 < src_.size() && src_[pos_] == '.' && std::isdigit(static_cast<unsigned char>(src_[pos_ + 1]))) {
            isFloat = true;
            ++pos_;
            while (pos_ < src_.size() && (std::isdigit(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '_')) ++pos_;
        }
        if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
            std::size_t p = pos_ + 1;
            if (p < src_.size() && (src_[p] == '+' || src_[p] == '-')) ++p;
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
            fail(line_, "number out of range: " + digits);
        }
        tokens_.push_back(std::move(token));
    }

    void lexString(char quote) {
        ++pos_;
        std::string value;
        while (true) {
            if (pos_ >= src_.size()) fail(line_, "unterminated string");
            const char c = src_[pos_++];
            if (c == quote) break;
            if (c == '\n') ++line_;
            if (c != '\\') {
                value += c;
                continue;
            }
            if (pos_ >= src_.size()) fail(line_, "unterminated string");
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
                    const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                    if (pos_ + digits > src_.size()) fail(line_, "truncated escape in string");
                    const std::string hex(src_.substr(pos_, digits));
                    for (char h : hex)
                        if (!std::isxdigit(static_cast<unsigned char>(h))) fail(line_, "malformed escape in string");
                    const auto cp = static_cast<char32_t>(std::stoul(hex, nullptr, 16));
                    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail(line_, "invalid code point in string");
                    utf8::append(value, cp);
                    pos_ += digits;
                    break;
                }
                default:  // Python keeps unknown escapes as they are
                    value += '\\';
                    value += e;
            }
        }
        tokens_.push_back({Token::Type::string, value, line_});
    }

    std::string_view src_;
    std::size_t pos_ = 0;
    int line_ = 1;
    std::vector<Token> tokens_;
};

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    Program run() {
        Program program;
        std::string terminator;
        program.body = parseBody({}, terminator);
        if (!terminator.empty()) fail(current().line, "unexpected '" + terminator + "'");
        return program;
    }

private:
    using Type = Token::Type;

    const Token& current() const { return tokens_[index_]; }
    const Token& peek(std::size_t ahead = 1) const {
        return tokens_[std::min(index_ + ahead, tokens_.size() - 1)];
    }
    void advance() {
        if (index_ + 1 < tokens_.size()) ++index_;
    }
    bool isOp(const char* op) const { return current().type == Type::op && current().text == op; }
    bool isName(const char* name) const { return current().type == Type::name && current().text == name; }
    bool skipOp(const char* op) {
        if (!isOp(op)) return false;
        advance();
        return true;
    }
    bool skipName(const char* name) {
        if (!isName(name)) return false;
        advance();
        return true;
    }
    void expectOp(const char* op) {
        if (!skipOp(op)) fail(current().line, std::string("expected '") + op + "'" + near());
    }
    void expect(Type type, const char* what) {
        if (current().type != type) fail(current().line, std::string("expected ") + what + near());
        advance();
    }
    std::string expectName() {
        if (current().type != Type::name) fail(current().line, "expected a name" + near());
        std::string name = current().text;
        advance();
        return name;
    }
    std::string near() const {
        const Token& t = current();
        switch (t.type) {
            case Type::end: return " before the end of the template";
            case Type::blockEnd: return " before '%}'";
            case Type::varEnd: return " before '}}'";
            case Type::text: return " before text";
            default: return " near '" + t.text + "'";
        }
    }

    static ExprPtr make(Expr::Kind kind, int line) {
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        e->line = line;
        return e;
    }

    // Statements up to one of `terminators` ({% name %} of it, left unread); `found` names it.
    Body parseBody(const std::set<std::string>& terminators, std::string& found) {
        Body body;
        found.clear();
        while (true) {
            const Token& t = current();
            if (t.type == Type::end) {
                if (!terminators.empty()) fail(t.line, "missing '" + *terminators.rbegin() + "'");
                return body;
            }
            if (t.type == Type::text) {
                auto s = std::make_unique<Stmt>();
                s->kind = Stmt::Kind::text;
                s->line = t.line;
                s->text = t.text;
                body.push_back(std::move(s));
                advance();
                continue;
            }
            if (t.type == Type::varBegin) {
                advance();
                auto s = std::make_unique<Stmt>();
                s->kind = Stmt::Kind::output;
                s->line = t.line;
                s->expr = parseTupleOrExpression();
                expect(Type::varEnd, "'}}'");
                body.push_back(std::move(s));
                continue;
            }
            if (t.type != Type::blockBegin) fail(t.line, "unexpected token" + near());
            const Token& keyword = peek();
            if (keyword.type != Type::name) fail(keyword.line, "expected a statement name");
            if (terminators.count(keyword.text)) {
                found = keyword.text;
                advance();  // the block begin; the keyword stays current
                return body;
            }
            advance();
            body.push_back(parseStatement());
        }
    }

    void endTag() { expect(Type::blockEnd, "'%}'"); }

    StmtPtr parseStatement() {
        const int line = current().line;
        DepthGuard guard(depth_, line);
        const std::string keyword = expectName();
        auto s = std::make_unique<Stmt>();
        s->line = line;
        std::string found;
        if (keyword == "if") {
            s->kind = Stmt::Kind::ifChain;
            s->conditions.push_back(parseExpression());
            endTag();
            while (true) {
                s->bodies.push_back(parseBody({"elif", "else", "endif"}, found));
                advance();  // the keyword
                if (found == "elif") {
                    s->conditions.push_back(parseExpression());
                    endTag();
                } else if (found == "else") {
                    endTag();
                    s->bodies.push_back(parseBody({"endif"}, found));
                    advance();
                    endTag();
                    break;
                } else {
                    endTag();
                    break;
                }
            }
        } else if (keyword == "for") {
            s->kind = Stmt::Kind::forLoop;
            s->targets.push_back(expectName());
            while (skipOp(",")) s->targets.push_back(expectName());
            if (!skipName("in")) fail(current().line, "expected 'in'" + near());
            s->expr = parseOr(/*allowTuple=*/false);
            if (skipName("if")) s->condition = parseExpression();
            if (isName("recursive")) fail(current().line, "recursive loops are not supported");
            endTag();
            s->bodies.push_back(parseBody({"else", "endfor"}, found));
            advance();
            endTag();
            if (found == "else") {
                s->bodies.push_back(parseBody({"endfor"}, found));
                advance();
                endTag();
            }
        } else if (keyword == "set") {
            s->targets.push_back(expectName());
            if (skipOp(".")) {
                s->targetAttribute = expectName();
            } else {
                while (skipOp(",")) s->targets.push_back(expectName());
            }
            if (skipOp("=")) {
                s->kind = Stmt::Kind::set;
                s->expr = parseTupleOrExpression();
                endTag();
            } else {
                if (!s->targetAttribute.empty() || s->targets.size() != 1)
                    fail(line, "a block set needs a single name");
                s->kind = Stmt::Kind::setBlock;
                endTag();
                s->bodies.push_back(parseBody({"endset"}, found));
                advance();
                endTag();
            }
        } else if (keyword == "macro") {
            s->kind = Stmt::Kind::macro;
            s->targets.push_back(expectName());
            expectOp("(");
            while (!isOp(")")) {
                std::string name = expectName();
                ExprPtr defaultValue;
                if (skipOp("=")) defaultValue = parseExpression();
                s->parameters.emplace_back(std::move(name), std::move(defaultValue));
                if (!skipOp(",")) break;
            }
            expectOp(")");
            endTag();
            s->bodies.push_back(parseBody({"endmacro"}, found));
            advance();
            if (current().type == Type::name) advance();  // {% endmacro name %}
            endTag();
        } else if (keyword == "break" || keyword == "continue") {
            s->kind = keyword == "break" ? Stmt::Kind::breakLoop : Stmt::Kind::continueLoop;
            endTag();
        } else if (keyword == "generation") {
            s->kind = Stmt::Kind::scope;
            endTag();
            s->bodies.push_back(parseBody({"endgeneration"}, found));
            advance();
            endTag();
        } else if (keyword.rfind("end", 0) == 0 || keyword == "elif" || keyword == "else") {
            fail(line, "unexpected '" + keyword + "'");
        } else {
            fail(line, "unknown tag '" + keyword + "'");
        }
        return s;
    }

    // Expressions -------------------------------------------------------------------------

    ExprPtr parseTupleOrExpression() {
        const int line = current().line;
        ExprPtr first = parseExpression();
        if (!isOp(",")) return first;
        auto tuple = make(Expr::Kind::tuple, line);
        tuple->operands.push_back(std::move(first));
        while (skipOp(",")) {
            if (current().type == Type::blockEnd || current().type == Type::varEnd) break;
            tuple->operands.push_back(parseExpression());
        }
        return tuple;
    }

    ExprPtr parseExpression() {
        ExprPtr value = parseOr(true);
        while (isName("if")) {
            const int line = current().line;
            advance();
            auto conditional = make(Expr::Kind::conditional, line);
            ExprPtr condition = parseOr(true);
            ExprPtr otherwise;
            if (skipName("else")) otherwise = parseExpression();
            conditional->operands.push_back(std::move(value));
            conditional->operands.push_back(std::move(condition));
            conditional->operands.push_back(std::move(otherwise));
            value = std::move(conditional);
        }
        return value;
    }

    ExprPtr binary(const char* op, ExprPtr left, ExprPtr right, int line) {
        auto e = make(Expr::Kind::binary, line);
        e->name = op;
        e->operands.push_back(std::move(left));
        e->operands.push_back(std::move(right));
        return e;
    }

    ExprPtr parseOr(bool) {
        ExprPtr left = parseAnd();
        while (isName("or")) {
            const int line = current().line;
            advance();
            left = binary("or", std::move(left), parseAnd(), line);
        }
        return left;
    }

    ExprPtr parseAnd() {
        ExprPtr left = parseNot();
        while (isName("and")) {
            const int line = current().line;
            advance();
            left = binary("and", std::move(left), parseNot(), line);
        }
        return left;
    }

    ExprPtr parseNot() {
        if (isName("not")) {
            const int line = current().line;
            advance();
            auto e = make(Expr::Kind::unary, line);
            e->name = "not";
            e->operands.push_back(parseNot());
            return e;
        }
        return parseCompare();
    }

    ExprPtr parseCompare() {
        const int line = current().line;
        ExprPtr first = parseMath1();
        ExprPtr compare;
        while (true) {
            std::string op;
            if (current().type == Type::op &&
                (current().text == "==" || current().text == "!=" || current().text == "<" ||
                 current().text == ">" || current().text == "<=" || current().text == ">=")) {
                op = current().text;
                advance();
            } else if (isName("in")) {
                op = "in";
                advance();
            } else if (isName("not") && peek().type == Type::name && peek().text == "in") {
                op = "not in";
                advance();
                advance();
            } else {
                break;
            }
            if (!compare) {
                compare = make(Expr::Kind::compare, line);
                compare->operands.push_back(std::move(first));
            }
            compare->comparators.push_back(op);
            compare->operands.push_back(parseMath1());
        }
        return compare ? std::move(compare) : std::move(first);
    }

    ExprPtr parseMath1() {
        ExprPtr left = parseConcat();
        while (isOp("+") || isOp("-")) {
            const std::string op = current().text;
            const int line = current().line;
            advance();
            left = binary(op == "+" ? "+" : "-", std::move(left), parseConcat(), line);
        }
        return left;
    }

    ExprPtr parseConcat() {
        ExprPtr left = parseMath2();
        while (isOp("~")) {
            const int line = current().line;
            advance();
            left = binary("~", std::move(left), parseMath2(), line);
        }
        return left;
    }

    ExprPtr parseMath2() {
        ExprPtr left = parsePow();
        while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
            const std::string op = current().text;
            const int line = current().line;
            advance();
            auto e = binary("*", std::move(left), parsePow(), line);
            e->name = op;
            left = std::move(e);
        }
        return left;
    }

    ExprPtr parsePow() {
        ExprPtr left = parseUnary(true);
        while (isOp("**")) {
            const int line = current().line;
            advance();
            left = binary("**", std::move(left), parseUnary(true), line);
        }
        return left;
    }

    // Bounds recursion on hostile input: expressions and blocks nest at most this deep.
    struct DepthGuard {
        DepthGuard(int& depth, int line) : depth_(depth) {
            if (++depth_ > 200) fail(line, "the template nests too deeply");
        }
        ~DepthGuard() { --depth_; }
        int& depth_;
    };

    ExprPtr parseUnary(bool withFilter) {
        const int line = current().line;
        DepthGuard guard(depth_, line);
        ExprPtr node;
        if (isOp("-") || isOp("+")) {
            const std::string op = current().text;
            advance();
            node = make(Expr::Kind::unary, line);
            node->name = op;
            node->operands.push_back(parseUnary(false));
        } else {
            node = parsePrimary();
        }
        node = parsePostfix(std::move(node));
        if (withFilter) node = parseFilterExpression(std::move(node));
        return node;
    }

    ExprPtr parsePrimary() {
        const Token& t = current();
        const int line = t.line;
        switch (t.type) {
            case Type::name: {
                auto e = make(Expr::Kind::literal, line);
                if (t.text == "true" || t.text == "True") e->value = Value(true);
                else if (t.text == "false" || t.text == "False") e->value = Value(false);
                else if (t.text == "none" || t.text == "None") e->value = Value(None{});
                else {
                    e->kind = Expr::Kind::name;
                    e->name = t.text;
                }
                advance();
                return e;
            }
            case Type::string: {
                std::string text;
                while (current().type == Type::string) {
                    text += current().text;
                    advance();
                }
                auto e = make(Expr::Kind::literal, line);
                e->value = Value(std::move(text));
                return e;
            }
            case Type::integer: {
                auto e = make(Expr::Kind::literal, line);
                e->value = Value(t.integer);
                advance();
                return e;
            }
            case Type::floating: {
                auto e = make(Expr::Kind::literal, line);
                e->value = Value(t.floating);
                advance();
                return e;
            }
            case Type::op:
                if (t.text == "(") {
                    advance();
                    if (skipOp(")")) return make(Expr::Kind::tuple, line);
                    ExprPtr inner = parseExpression();
                    if (isOp(",")) {
                        auto tuple = make(Expr::Kind::tuple, line);
                        tuple->operands.push_back(std::move(inner));
                        while (skipOp(",")) {
                            if (isOp(")")) break;
                            tuple->operands.push_back(parseExpression());
                        }
                        inner = std::move(tuple);
                    }
                    expectOp(")");
                    return inner;
                }
                if (t.text == "[") {
                    advance();
                    auto list = make(Expr::Kind::list, line);
                    while (!isOp("]")) {
                        list->operands.push_back(parseExpression());
                        if (!skipOp(",")) break;
                    }
                    expectOp("]");
                    return list;
                }
                if (t.text == "{") {
                    advance();
                    auto dict = make(Expr::Kind::dict, line);
                    while (!isOp("}")) {
                        dict->operands.push_back(parseExpression());
                        expectOp(":");
                        dict->operands.push_back(parseExpression());
                        if (!skipOp(",")) break;
                    }
                    expectOp("}");
                    return dict;
                }
                break;
            default: break;
        }
        fail(line, "unexpected" + near());
    }

    ExprPtr parsePostfix(ExprPtr node) {
        while (true) {
            const int line = current().line;
            if (isOp(".")) {
                advance();
                if (current().type == Type::integer) {  // foo.0 is foo[0]
                    auto e = make(Expr::Kind::item, line);
                    e->operands.push_back(std::move(node));
                    auto index = make(Expr::Kind::literal, line);
                    index->value = Value(current().integer);
                    advance();
                    e->operands.push_back(std::move(index));
                    node = std::move(e);
                    continue;
                }
                auto e = make(Expr::Kind::attribute, line);
                e->name = expectName();
                e->operands.push_back(std::move(node));
                node = std::move(e);
            } else if (isOp("[")) {
                advance();
                node = parseSubscript(std::move(node), line);
            } else if (isOp("(")) {
                node = parseCall(std::move(node));
            } else {
                return node;
            }
        }
    }

    ExprPtr parseSubscript(ExprPtr target, int line) {
        ExprPtr parts[3];
        int part = 0;
        bool isSlice = false;
        while (!isOp("]")) {
            if (isOp(":")) {
                advance();
                isSlice = true;
                if (++part > 2) fail(line, "too many ':' in a slice");
                continue;
            }
            if (parts[part]) fail(line, "malformed subscript" + near());
            parts[part] = parseExpression();
        }
        expectOp("]");
        if (!isSlice) {
            if (!parts[0]) fail(line, "empty subscript");
            auto e = make(Expr::Kind::item, line);
            e->operands.push_back(std::move(target));
            e->operands.push_back(std::move(parts[0]));
            return e;
        }
        auto e = make(Expr::Kind::slice, line);
        e->operands.push_back(std::move(target));
        for (auto& p : parts) e->operands.push_back(std::move(p));
        return e;
    }

    // Reads "( args )" into e's operands (after those already there) and keywords.
    void parseCallArguments(Expr& e) {
        expectOp("(");
        while (!isOp(")")) {
            if (current().type == Type::name && peek().type == Type::op && peek().text == "=") {
                std::string name = current().text;
                advance();
                advance();
                e.keywords.emplace_back(std::move(name), parseExpression());
            } else {
                if (!e.keywords.empty()) fail(current().line, "positional argument after a keyword argument");
                e.operands.push_back(parseExpression());
            }
            if (!skipOp(",")) break;
        }
        expectOp(")");
    }

    ExprPtr parseCall(ExprPtr callee) {
        auto e = make(Expr::Kind::call, current().line);
        e->operands.push_back(std::move(callee));
        parseCallArguments(*e);
        return e;
    }

    ExprPtr parseFilterExpression(ExprPtr node) {
        while (true) {
            const int line = current().line;
            if (isOp("|")) {
                advance();
                auto e = make(Expr::Kind::filter, line);
                e->name = expectName();
                while (isOp(".")) {  // dotted filter names
                    advance();
                    e->name += "." + expectName();
                }
                e->operands.push_back(std::move(node));
                if (isOp("(")) parseCallArguments(*e);
                node = std::move(e);
            } else if (isName("is")) {
                advance();
                auto e = make(Expr::Kind::test, line);
                e->negated = skipName("not");
                e->name = expectName();
                e->operands.push_back(std::move(node));
                const Token& t = current();
                if (isOp("(")) {
                    parseCallArguments(*e);
                } else if ((t.type == Type::name || t.type == Type::string || t.type == Type::integer ||
                            t.type == Type::floating || isOp("[") || isOp("{")) &&
                           !(t.type == Type::name && (t.text == "else" || t.text == "or" || t.text == "and"))) {
                    if (isName("is")) fail(line, "tests cannot be chained with 'is'");
                    e->operands.push_back(parsePostfix(parsePrimary()));
                }
                node = std::move(e);
            } else if (isOp("(")) {
                node = parseCall(std::move(node));
            } else {
                return node;
            }
        }
    }

    std::vector<Token> tokens_;
    std::size_t index_ = 0;
    int depth_ = 0;
};

}  // namespace

// As Jinja reads a template: every line break becomes "\n" and one trailing line break is dropped.
std::string normalizeLineBreaks(std::string_view source) {
    const auto lines = strings::splitLines(std::string(source));
    std::string out;
    out.reserve(source.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

Program parse(std::string_view source) {
    const std::string text = normalizeLineBreaks(source);
    return Parser(Lexer(text).run()).run();
}

}  // namespace quorvel::lm::jinja
