/*
 * Declares an evaluator that renders a parsed Program to a string, with the execute overloads
 * taking bodies and statements and evaluate taking expressions. Loop control travels back as a
 * Flow result, while the frames, the output pointer and the counters are state that the member
 * functions share.
 */
#pragma once

#include "lm/template/JinjaAst.h"
#include "lm/template/JinjaValue.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::lm::jinja {

// Renders a parsed template. One interpreter per render; not thread-safe.
class Interpreter {
public:
    explicit Interpreter(Dict variables);

    std::string render(const Program& program);

    // For callables: render a macro body, call filters by name.
    Value callValue(const Value& callee, const Arguments& arguments, int line);

private:
    using Frame = std::unordered_map<std::string, Value>;
    // Returned by both execute overloads. executeFor returns void, so a break or continue goes no
    // further than the loop it belongs to.
    enum class Flow { normal, breakLoop, continueLoop };

    Flow execute(const Body& body);
    Flow execute(const Stmt& stmt);
    void executeFor(const Stmt& stmt);
    void assign(const Stmt& stmt, Value value);

    Value evaluate(const Expr& expr);
    Value lookup(const std::string& name) const;
    Value attribute(const Value& target, const std::string& name, int line);
    Value item(const Value& target, const Value& key, int line);
    Value binary(const std::string& op, const Value& left, const Value& right, int line);
    bool compare(const std::string& op, const Value& left, const Value& right, int line);
    Value applyFilter(const std::string& name, const Value& input, const Arguments& arguments, int line);
    bool applyTest(const std::string& name, const Value& input, const Arguments& arguments, int line);
    Arguments evaluateArguments(const Expr& expr, std::size_t firstOperand);
    Value makeMacro(const Stmt& stmt);

    friend struct FilterCall;

    // Shared ownership lets another holder keep a frame alive after it leaves this vector.
    std::vector<std::shared_ptr<Frame>> frames_;
    // Not owned, so the string it points to must outlive its use here.
    std::string* out_ = nullptr;
    int depth_ = 0;  // macro nesting, bounded against runaway recursion
    std::int64_t iterations_ = 0;
};

}  // namespace quorvel::lm::jinja
