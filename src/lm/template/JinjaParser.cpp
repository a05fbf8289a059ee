/*
 * Builds a syntax tree from template source by recursive descent. parse() evens out the line
 * breaks, lexes the result and gives the tokens to a Parser that serves for one run. parseBody
 * gathers statements, parseStatement handles the tags and calls parseBody again for nested blocks,
 * and the expression methods form a ladder in which a caller binds more loosely than the method it
 * calls. They share one cursor, index_, which moves forward without backtracking, so a method must
 * leave it on the first token it did not use. Errors leave through syntaxError, which throws.
 */
#include "lm/template/JinjaParser.h"

#include "lm/template/ChatTemplate.h"
#include "lm/template/JinjaLexer.h"
#include "lm/template/JinjaStrings.h"

#include <set>

namespace quorvel::lm::jinja {

namespace {

// The tree owns its nodes through ExprPtr and StmtPtr, and a finished left operand is moved into
// the node that wraps it. tokens_ does not change after construction, so a Token reference stays
// valid while the cursor moves on.
class Parser {
public:
    // The list must not be empty and must close with an end token: current() indexes without a
    // check, and parseBody stops its loop there.
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    Program run() {
        Program program;
        std::string terminator;
        // With no terminators, no tag can close the top-level body. It runs to the end token, and
        // a stray {% endif %} goes to parseStatement, which rejects it.
        program.body = parseBody({}, terminator);
        if (!terminator.empty()) syntaxError(current().line, "unexpected '" + terminator + "'");
        return program;
    }

private:
    using Type = Token::Type;

    const Token& current() const { return tokens_[index_]; }
    // Clamped to the last token, so looking past the end yields that token and does not read
    // outside the vector.
    const Token& peek(std::size_t ahead = 1) const { return tokens_[std::min(index_ + ahead, tokens_.size() - 1)]; }
    // Stays put on the last token, so current() remains valid however often a method advances at
    // the end of the input.
    void advance() {
        if (index_ + 1 < tokens_.size()) ++index_;
    }
    // The type is compared as well as the text, so a string literal '(' is not taken for the
    // operator.
    bool isOp(const char* op) const { return current().type == Type::op && current().text == op; }
    bool isName(const char* name) const { return current().type == Type::name && current().text == name; }
    // On false the cursor has not moved, so callers can try one alternative after another.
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
        if (!skipOp(op)) syntaxError(current().line, std::string("expected '") + op + "'" + near());
    }
    void expect(Type type, const char* what) {
        if (current().type != type) syntaxError(current().line, std::string("expected ") + what + near());
        advance();
    }
    std::string expectName() {
        if (current().type != Type::name) syntaxError(current().line, "expected a name" + near());
        std::string name = current().text;
        advance();
        return name;
    }
    // Describes the current token for the tail of an error message, so it has to be called before
    // the cursor moves on.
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

    // The line is passed in because the cursor has often moved past the construct by the time its
    // node is made.
    static ExprPtr make(Expr::Kind kind, int line) {
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        e->line = line;
        return e;
    }

    // Statements up to one of `terminators` ({% name %} of it, left unread); `found` names it.
    Body parseBody(const std::set<std::string>& terminators, std::string& found) {
        // An empty terminator set marks the top level, where the end token closes the body; inside
        // a block the same token is an error.
        Body body;
        found.clear();
        while (true) {
            const Token& t = current();
            if (t.type == Type::end) {
                // rbegin() is the alphabetically last name, which is the closing tag in the sets
                // used here: endif out of elif, else and endif, or endfor out of else and endfor.
                if (!terminators.empty()) syntaxError(t.line, "missing '" + *terminators.rbegin() + "'");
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
                // t still refers to the opening token after advance(), so the statement gets the
                // line where the tag begins.
                s->line = t.line;
                s->expr = parseTupleOrExpression();
                expect(Type::varEnd, "'}}'");
                body.push_back(std::move(s));
                continue;
            }
            if (t.type != Type::blockBegin) syntaxError(t.line, "unexpected token" + near());
            const Token& keyword = peek();
            if (keyword.type != Type::name) syntaxError(keyword.line, "expected a statement name");
            // This test must come before parseStatement, which would reject else or endif as
            // unexpected. The caller then has to step over the keyword and read the rest of the
            // tag itself.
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
        // Held while the nested bodies are parsed, so blocks inside blocks add up.
        DepthGuard guard(depth_, line);
        const std::string keyword = expectName();
        auto s = std::make_unique<Stmt>();
        s->line = line;
        std::string found;
        if (keyword == "if") {
            // bodies[i] belongs to conditions[i], and one body more than there are conditions
            // means an else. An if with one elif and an else has two conditions and three bodies.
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
                    // Only endif is accepted from here on, so a second else or a late elif ends up
                    // in parseStatement as an error.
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
            if (!skipName("in")) syntaxError(current().line, "expected 'in'" + near());
            // parseOr stops before an inline 'if', which leaves it for the loop's own filter. In
            // {% for m in messages if m.role %} the iterable is messages and the condition is
            // m.role; parseExpression would swallow both as one conditional.
            s->expr = parseOr(/*allowTuple=*/false);
            if (skipName("if")) s->condition = parseExpression();
            // Tested before endTag() so that the message names the unsupported feature instead of
            // a missing '%}'.
            if (isName("recursive")) syntaxError(current().line, "recursive loops are not supported");
            endTag();
            s->bodies.push_back(parseBody({"else", "endfor"}, found));
            advance();
            endTag();
            // A second body exists only if the loop has an else. The test has to come before the
            // next parseBody call, which overwrites found.
            if (found == "else") {
                s->bodies.push_back(parseBody({"endfor"}, found));
                advance();
                endTag();
            }
        } else if (keyword == "set") {
            s->targets.push_back(expectName());
            // A dotted target and a list of targets exclude each other: 'ns.count' gives the
            // target ns with the attribute count, while 'a, b' gives two targets.
            if (skipOp(".")) {
                s->targetAttribute = expectName();
            } else {
                while (skipOp(",")) s->targets.push_back(expectName());
            }
            // The '=' decides the form: with it the value is an expression in the tag, without it
            // the value is the body up to endset.
            if (skipOp("=")) {
                s->kind = Stmt::Kind::set;
                s->expr = parseTupleOrExpression();
                endTag();
            } else {
                if (!s->targetAttribute.empty() || s->targets.size() != 1)
                    syntaxError(line, "a block set needs a single name");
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
            // Testing for ')' on each round permits an empty list and a trailing comma. A
            // parameter without a default keeps a null ExprPtr.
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
            // The tag gets no kind of its own; its body is kept as an ordinary scope.
            s->kind = Stmt::Kind::scope;
            endTag();
            s->bodies.push_back(parseBody({"endgeneration"}, found));
            advance();
            endTag();
        } else if (keyword.rfind("end", 0) == 0 || keyword == "elif" || keyword == "else") {
            // These names arrive here only when the enclosing body was not waiting for them, such
            // as endfor directly inside an if.
            syntaxError(line, "unexpected '" + keyword + "'");
        } else {
            syntaxError(line, "unknown tag '" + keyword + "'");
        }
        return s;
    }

    // Expressions -------------------------------------------------------------------------

    ExprPtr parseTupleOrExpression() {
        const int line = current().line;
        ExprPtr first = parseExpression();
        // Without a comma the expression is returned as it is. 'a' stays a, while 'a,' becomes a
        // tuple of one.
        if (!isOp(",")) return first;
        auto tuple = make(Expr::Kind::tuple, line);
        tuple->operands.push_back(std::move(first));
        while (skipOp(",")) {
            // A trailing comma is recognised by the closing tag after it, so this method suits
            // only expressions that run up to the end of a tag.
            if (current().type == Type::blockEnd || current().type == Type::varEnd) break;
            tuple->operands.push_back(parseExpression());
        }
        return tuple;
    }

    ExprPtr parseExpression() {
        ExprPtr value = parseOr(true);
        // Operands are value, condition and alternative, the last one null when there is no else.
        // The alternative is parsed by recursion, so 'a if b else c if d else e' groups as a if b
        // else (c if d else e).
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
            // Wrapping left on each round groups to the left: 'a or b or c' is (a or b) or c.
            // parseAnd() does not read left, so the order in which the arguments are evaluated
            // does not matter.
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

    // Sits above comparison, so 'not a == b' negates the whole comparison. The call to itself
    // allows 'not not a'.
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

    // A chain becomes one node, not nested ones: '1 < x <= 5' has the comparators < and <= and the
    // operands 1, x and 5, so there is one operand more than comparators.
    ExprPtr parseCompare() {
        const int line = current().line;
        ExprPtr first = parseMath1();
        ExprPtr compare;
        while (true) {
            std::string op;
            if (current().type == Type::op &&
                (current().text == "==" || current().text == "!=" || current().text == "<" || current().text == ">" ||
                 current().text == "<=" || current().text == ">=")) {
                op = current().text;
                advance();
            } else if (isName("in")) {
                op = "in";
                advance();
            } else if (isName("not") && peek().type == Type::name && peek().text == "in") {
                // Both words are checked before either is consumed, since a 'not' without 'in'
                // does not belong to the comparison.
                op = "not in";
                advance();
                advance();
            } else {
                break;
            }
            if (!compare) {
                compare = make(Expr::Kind::compare, line);
                // first is moved out once, at the first operator. The return below therefore picks
                // compare if it exists and first otherwise.
                compare->operands.push_back(std::move(first));
            }
            compare->comparators.push_back(op);
            compare->operands.push_back(parseMath1());
        }
        return compare ? std::move(compare) : std::move(first);
    }

    // Operands come from parseConcat, so ~ binds tighter than + and -: 'a ~ 1 + 2' groups as (a ~
    // 1) + 2.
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
            // The "*" is a placeholder that the next line replaces with the operator actually
            // read.
            auto e = binary("*", std::move(left), parsePow(), line);
            e->name = op;
            left = std::move(e);
        }
        return left;
    }

    // Groups to the left, so '2 ** 3 ** 2' is (2 ** 3) ** 2. A sign binds tighter than the power:
    // '-2 ** 2' is (-2) ** 2.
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
        // Statements and unary expressions count on the same depth_. Level 200 is accepted and
        // level 201 throws; the destructor gives a level back when its scope is left.
        DepthGuard(int& depth, int line) : depth_(depth) {
            if (++depth_ > 200) syntaxError(line, "the template nests too deeply");
        }
        ~DepthGuard() { --depth_; }
        int& depth_;
    };

    // The operand of a sign is parsed without filters, so they apply to the signed value: in
    // '-1|abs' the filter receives -1.
    ExprPtr parseUnary(bool withFilter) {
        const int line = current().line;
        // Parenthesised expressions, list items and call arguments come back through here, so
        // their nesting is counted.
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
        // After a sign, the inner call has already taken the postfix parts, so '-a.b' negates a.b.
        node = parsePostfix(std::move(node));
        if (withFilter) node = parseFilterExpression(std::move(node));
        return node;
    }

    ExprPtr parsePrimary() {
        const Token& t = current();
        const int line = t.line;
        switch (t.type) {
        case Type::name: {
            // Begins as a literal and is turned into a name node when the word is none of the
            // constants.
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
            // Neighbouring string literals merge into one: 'ab' 'cd' gives the single literal
            // abcd.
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
                // The comma makes the tuple, not the parentheses: (a) is just a, and (a,) is a
                // tuple of one.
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
                    // Keys and values alternate in operands: {'a': 1, 'b': 2} is stored as 'a', 1,
                    // 'b', 2, so the count is even.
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
        syntaxError(line, "unexpected" + near());
    }

    // Each round wraps the node built so far, so 'a.b[0](c)' becomes a call on an item of an
    // attribute of a.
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

    // Each ':' moves on to the next of three slots for start, stop and step. '[1:5]' fills the
    // first two, and a third ':' is an error.
    ExprPtr parseSubscript(ExprPtr target, int line) {
        ExprPtr parts[3];
        int part = 0;
        bool isSlice = false;
        while (!isOp("]")) {
            if (isOp(":")) {
                advance();
                isSlice = true;
                if (++part > 2) syntaxError(line, "too many ':' in a slice");
                continue;
            }
            // A filled slot means two expressions followed each other without a ':' between them.
            if (parts[part]) syntaxError(line, "malformed subscript" + near());
            parts[part] = parseExpression();
        }
        expectOp("]");
        if (!isSlice) {
            if (!parts[0]) syntaxError(line, "empty subscript");
            auto e = make(Expr::Kind::item, line);
            e->operands.push_back(std::move(target));
            e->operands.push_back(std::move(parts[0]));
            return e;
        }
        auto e = make(Expr::Kind::slice, line);
        e->operands.push_back(std::move(target));
        // A slice has four operands in fixed places, with null for a part left out: 'x[::2]' gives
        // x, null, null, 2.
        for (auto& p : parts) e->operands.push_back(std::move(p));
        return e;
    }

    // Reads "( args )" into e's operands (after those already there) and keywords.
    void parseCallArguments(Expr& e) {
        expectOp("(");
        while (!isOp(")")) {
            // Needs a look ahead, because a name alone may also start a positional argument, as in
            // f(a) or f(a == 1).
            if (current().type == Type::name && peek().type == Type::op && peek().text == "=") {
                std::string name = current().text;
                advance();
                advance();
                e.keywords.emplace_back(std::move(name), parseExpression());
            } else {
                if (!e.keywords.empty()) syntaxError(current().line, "positional argument after a keyword argument");
                e.operands.push_back(parseExpression());
            }
            if (!skipOp(",")) break;
        }
        expectOp(")");
    }

    // The callee is operand 0 and the positional arguments follow it.
    ExprPtr parseCall(ExprPtr callee) {
        auto e = make(Expr::Kind::call, current().line);
        e->operands.push_back(std::move(callee));
        parseCallArguments(*e);
        return e;
    }

    // Filters and tests chain from left to right. Operand 0 is the value worked on, and arguments
    // come after it: 'a|b(1)|c' gives c the result of b(a, 1).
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
                // A test may take one argument without parentheses, as in 'x is divisibleby 3'.
                // The words else, or and and are left alone because they continue the outer
                // expression, as in 'a if x is defined else b'.
                if (isOp("(")) {
                    parseCallArguments(*e);
                } else if ((t.type == Type::name || t.type == Type::string || t.type == Type::integer ||
                            t.type == Type::floating || isOp("[") || isOp("{")) &&
                           !(t.type == Type::name && (t.text == "else" || t.text == "or" || t.text == "and"))) {
                    if (isName("is")) syntaxError(line, "tests cannot be chained with 'is'");
                    // Reads one primary with its postfix parts, so an operator after it stays with
                    // the outer levels.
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
    // Stays below tokens_.size().
    std::size_t index_ = 0;
    int depth_ = 0;
};

}  // namespace

// As Jinja reads a template: every line break becomes "\n" and one trailing line break is dropped.
std::string normalizeLineBreaks(std::string_view source) {
    // splitLines returns no empty piece after a final line break, which is how that break gets
    // dropped: "a\r\nb\n" becomes "a\nb", and "a\n\n" becomes "a\n".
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
    // The tokens hold their text as strings of their own, so the tree does not depend on the local
    // text.
    return Parser(lex(text)).run();
}

}  // namespace quorvel::lm::jinja
