#pragma once

#include "lm/template/JinjaValue.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::lm::jinja {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
    enum class Kind {
        literal,      // value
        name,         // name
        attribute,    // operands[0] . name
        item,         // operands[0] [ operands[1] ]
        slice,        // operands[0] [ operands[1] : operands[2] : operands[3] ] (null parts allowed)
        call,         // operands[0] ( arguments, keywords )
        filter,       // name, operands[0] is the input, then arguments and keywords
        test,         // name, negated; operands[0] is the input, then arguments
        unary,        // name in {"-", "+", "not"}
        binary,       // name in {"+", "-", "*", "/", "//", "%", "**", "~", "and", "or"}
        compare,      // operands[0] then (comparators[i], operands[i + 1])
        conditional,  // operands: then-value, condition, else-value (may be null)
        list,
        tuple,
        dict,  // operands alternate key, value
    };

    Kind kind;
    int line = 0;
    Value value;
    std::string name;
    bool negated = false;
    std::vector<ExprPtr> operands;
    std::vector<std::pair<std::string, ExprPtr>> keywords;
    std::vector<std::string> comparators;
};

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

struct Stmt {
    enum class Kind {
        text,      // text
        output,    // expr
        ifChain,   // conditions[i] guards bodies[i]; a trailing body without condition is the else
        forLoop,   // targets in expr [if condition] : bodies[0], else bodies[1]
        set,       // targets (or targetName.targetAttribute) = expr
        setBlock,  // targets = rendered bodies[0]
        macro,     // targets[0] is the name; parameters; bodies[0]
        breakLoop,
        continueLoop,
        scope,  // bodies[0] rendered as is ({% generation %})
    };

    Kind kind;
    int line = 0;
    std::string text;
    ExprPtr expr;
    ExprPtr condition;
    std::vector<ExprPtr> conditions;
    std::vector<Body> bodies;
    std::vector<std::string> targets;
    std::string targetAttribute;                              // set ns.attr = ...
    std::vector<std::pair<std::string, ExprPtr>> parameters;  // macro parameters and defaults
};

struct Program {
    Body body;
};

}  // namespace quorvel::lm::jinja
