/*
 * Runs a parsed Jinja template and returns the text it produces. Rendering walks the statements,
 * which evaluate expressions, and those go back through the interpreter for names, operators,
 * calls, tests and filters. Variables live in a stack of frames: the first is the root, the last
 * receives assignments, loops push a frame per iteration, and a macro swaps in a stack of its own
 * while it runs. Text goes to whichever string the current output pointer names, so set blocks and
 * macros capture theirs by redirecting it. Break and continue travel upwards as return values,
 * errors as exceptions.
 */
#include "lm/template/JinjaInterpreter.h"

#include "lm/template/ChatTemplate.h"
#include "lm/template/JinjaStrings.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace quorvel::lm::jinja {

namespace {

// Adds the template line to the message. Being noreturn, it can end a function that returns a
// value, so the callers below need no dummy return after it.
[[noreturn]] void fail(int line, const std::string& message) {
    throw TemplateError(message + " (line " + std::to_string(line) + ")");
}

// Compared with the current output buffer after statements in execute, and with the computed size
// of a repeated string in binary before that string is built.
constexpr std::size_t kMaxOutputBytes = 64u << 20;  // a runaway template stops here
// Macro calls recurse on the C++ stack, so this bounds how many can be active at once.
constexpr int kMaxMacroDepth = 64;
// Also the longest list range() will build, since its result is made in full before a loop sees
// it.
constexpr std::int64_t kMaxLoopIterations = 250'000;  // all loops of one render together; chats need far fewer

// Turns a value into the list of items that a loop, an unpacking or a filter walks over. The
// result is a separate list, so the caller can reorder or filter it without touching the value.
List iterate(const Value& value, int line) {
    if (value.isList()) return value.asList();
    // Undefined counts as empty: a loop over a missing variable runs its else part instead of
    // failing.
    if (value.isUndefined()) return {};
    if (value.isDict()) {
        // A dict yields its keys, as in Python. Pairs need the items filter or a method.
        List keys;
        for (const auto& [k, v] : value.asDict().entries) keys.emplace_back(k);
        return keys;
    }
    if (value.isString()) {
        // Strings split into code points rather than bytes, so a multi-byte character stays one
        // item.
        List chars;
        for (const auto& c : strings::codePoints(value.asString())) chars.emplace_back(c);
        return chars;
    }
    fail(line, "'" + value.typeName() + "' object is not iterable");
}

// Python's normalisation of slice bounds for a sequence of `length`.
std::vector<std::size_t> sliceIndices(std::int64_t length, const Value& start, const Value& stop, const Value& step,
                                      int line) {
    // A missing step means 1. The sign of s then decides both the range the bounds are clamped to
    // and the direction of the walk.
    const std::int64_t s = step.isNone() || step.isUndefined() ? 1 : step.asInteger();
    if (s == 0) fail(line, "slice step cannot be zero");
    // Resolves one bound. A negative index counts from the end, so -3 on a length of 5 becomes 2
    // and [-3:] gives 2, 3, 4. The fallback is returned as it is, without that adjustment, which
    // lets it stand for a position that a written index can't name.
    auto bound = [&](const Value& v, std::int64_t fallback) {
        if (v.isNone() || v.isUndefined()) return fallback;
        if (!v.isNumber()) fail(line, "slice indices must be integers");
        std::int64_t i = v.asInteger();
        if (i < 0) i += length;
        // Going forward, length is a valid stop, one past the last item. Going backward, the
        // matching position is -1, one before the first, and the highest start is length - 1.
        if (s > 0) return std::clamp<std::int64_t>(i, 0, length);
        return std::clamp<std::int64_t>(i, -1, length - 1);
    };
    // For [::-1] on a length of 3, begin is 2 and end is the fallback -1, so the walk gives 2, 1,
    // 0. A written stop of -1 would become 2 and give nothing.
    const std::int64_t begin = bound(start, s > 0 ? 0 : length - 1);
    const std::int64_t end = bound(stop, s > 0 ? length : -1);
    std::vector<std::size_t> indices;
    if (s > 0)
        for (std::int64_t i = begin; i < end; i += s) indices.push_back(static_cast<std::size_t>(i));
    else
        for (std::int64_t i = begin; i > end; i += s) indices.push_back(static_cast<std::size_t>(i));
    return indices;
}

// Works in one pass over the input, so the ampersands it writes are not escaped again. UTF-8 text
// passes through intact, because the bytes of multi-byte characters never equal these ASCII ones.
std::string htmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// A copy: callers often pass a temporary fallback.
Value argOr(const Arguments& args, std::size_t index, std::string_view name, const Value& fallback) {
    const Value* v = args.get(index, name);
    return v ? *v : fallback;
}

// Reads an optional text argument. A missing one and an explicit none both give the fallback,
// while another type is an error and isn't converted.
std::string stringArg(const Arguments& args, std::size_t index, std::string_view name, const std::string& fallback,
                      int line) {
    const Value* v = args.get(index, name);
    if (!v || v->isNone()) return fallback;
    if (!v->isString()) fail(line, std::string("argument '") + std::string(name) + "' must be a string");
    return v->asString();
}

// The ordering behind the comparison operators, sort, min and max. Numbers compare as doubles,
// sequences item by item and strings by their bytes; a pair of different kinds is an error rather
// than having some arbitrary order.
bool lessThan(const Value& a, const Value& b, bool caseSensitive, int line) {
    if (a.isNumber() && b.isNumber()) return a.asNumber() < b.asNumber();
    // A list and a tuple don't compare with each other, so both have to be of the same kind.
    if (a.isList() && b.isList() && a.isTuple() == b.isTuple()) {  // lexicographic, as Python compares sequences
        const List& x = a.asList();
        const List& y = b.asList();
        for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
            // The first unequal pair decides. If one sequence is a prefix of the other, the
            // shorter is less: [1, 2] < [1, 2, 0].
            if (x[i] == y[i]) continue;
            return lessThan(x[i], y[i], caseSensitive, line);
        }
        return x.size() < y.size();
    }
    if (a.isString() && b.isString()) {
        if (caseSensitive) return a.asString() < b.asString();
        return strings::lower(a.asString()) < strings::lower(b.asString());
    }
    fail(line, "'<' not supported between instances of '" + a.typeName() + "' and '" + b.typeName() + "'");
}

}  // namespace

// Moves the caller's variables into the root frame. That frame has to stay at the front of
// frames_: lookup reaches it last, and makeMacro takes it from there as the globals of a macro.
Interpreter::Interpreter(Dict variables) {
    auto root = std::make_shared<Frame>();
    for (auto& [k, v] : variables.entries) (*root)[k] = std::move(v);
    frames_.push_back(std::move(root));
}

// Points out_ at a local string while the body runs and clears it before that string is returned.
// The root frame is kept, so names set at the top level remain in this interpreter afterwards.
std::string Interpreter::render(const Program& program) {
    std::string output;
    out_ = &output;
    execute(program.body);
    out_ = nullptr;
    return output;
}

// Searches from the innermost frame outwards, so a loop variable hides a global of the same name.
// The built-in functions come after the frames, which means a template variable called "range" or
// "dict" replaces the built-in.
Value Interpreter::lookup(const std::string& name) const {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
        const auto found = (*it)->find(name);
        if (found != (*it)->end()) return found->second;
    }
    if (name == "range") {
        return Value(Callable{"range", [](Interpreter&, const Arguments& a) -> Value {
                                  std::int64_t start = 0, stop = 0, step = 1;
                                  // As in Python, a single argument is the stop and the start
                                  // stays 0. With no arguments both are 0 and the list is empty.
                                  if (a.positional.size() == 1) stop = a.positional[0].asInteger();
                                  else if (a.positional.size() >= 2) {
                                      start = a.positional[0].asInteger();
                                      stop = a.positional[1].asInteger();
                                      if (a.positional.size() > 2) step = a.positional[2].asInteger();
                                  }
                                  if (step == 0) throw TemplateError("range() arg 3 must not be zero");
                                  List out;
                                  // Stops before reaching the stop value in either direction:
                                  // range(5, 0, -2) gives 5, 3, 1. The step is applied inside the
                                  // body, where its overflow can be detected.
                                  for (std::int64_t i = start; step > 0 ? i < stop : i > stop;) {
                                      if (static_cast<std::int64_t>(out.size()) >= kMaxLoopIterations)
                                          throw TemplateError("range() is too large");
                                      out.emplace_back(i);
                                      if (__builtin_add_overflow(i, step, &i))
                                          break;  // past the largest integer is past `stop`
                                  }
                                  return Value(std::move(out));
                              }});
    }
    if (name == "namespace") {
        return Value(Callable{"namespace", [](Interpreter&, const Arguments& a) -> Value {
                                  // Shared ownership is the point of a namespace: code in an inner
                                  // frame that sets an attribute changes the one object, so the
                                  // change outlives the frame. Ordinary assignments in a loop body
                                  // don't.
                                  auto ns = std::make_shared<Namespace>();
                                  if (!a.positional.empty() && a.positional[0].isDict())
                                      ns->attributes = a.positional[0].asDict();
                                  // Keywords are applied after the positional dict, so they
                                  // override entries with the same name.
                                  for (const auto& [k, v] : a.keyword) ns->attributes.set(k, v);
                                  return Value(std::move(ns));
                              }});
    }
    if (name == "dict") {
        return Value(Callable{"dict", [](Interpreter&, const Arguments& a) -> Value {
                                  Dict d;
                                  if (!a.positional.empty() && a.positional[0].isDict()) d = a.positional[0].asDict();
                                  for (const auto& [k, v] : a.keyword) d.set(k, v);
                                  return Value(std::move(d));
                              }});
    }
    // Lets a template reject its input, for example a message order it doesn't support. The text
    // becomes the message of the TemplateError as it is, without a line number.
    if (name == "raise_exception") {
        return Value(Callable{"raise_exception", [](Interpreter&, const Arguments& a) -> Value {
                                  throw TemplateError(a.positional.empty() ? std::string("raise_exception")
                                                                           : a.positional[0].str());
                              }});
    }
    if (name == "strftime_now") {
        return Value(Callable{"strftime_now", [](Interpreter&, const Arguments& a) -> Value {
                                  const std::string format =
                                      a.positional.empty() ? std::string("%Y-%m-%d") : a.positional[0].str();
                                  const std::time_t now = std::time(nullptr);
                                  std::tm local{};
                                  localtime_r(&now, &local);
                                  char buffer[256];
                                  // strftime returns 0 when the result doesn't fit in the buffer,
                                  // and the string is then empty. Using n as the length avoids
                                  // relying on the buffer's contents in that case.
                                  const std::size_t n = std::strftime(buffer, sizeof buffer, format.c_str(), &local);
                                  return Value(std::string(buffer, n));
                              }});
    }
    // An unknown name isn't an error yet. The undefined value carries the name, so that a later
    // use which can't accept it can say what was missing, while tests and the default filter can
    // still handle it.
    return Value::undefined(name);
}

// Statements -----------------------------------------------------------------------------------

Interpreter::Flow Interpreter::execute(const Body& body) {
    // Runs statements in order and stops at the first break or continue, handing it to the caller.
    // It climbs through nested if bodies this way until executeFor acts on it.
    for (const auto& stmt : body) {
        const Flow flow = execute(*stmt);
        if (flow != Flow::normal) return flow;
    }
    return Flow::normal;
}

// Runs one statement. Text goes through out_ rather than to a fixed string, so the same code
// serves the main output, set blocks and macros.
Interpreter::Flow Interpreter::execute(const Stmt& stmt) {
    switch (stmt.kind) {
    case Stmt::Kind::text: *out_ += stmt.text; break;
    case Stmt::Kind::output: {
        const Value v = evaluate(*stmt.expr);
        *out_ += v.str();
        break;
    }
    case Stmt::Kind::ifChain:
        // There can be one more body than there are conditions, and that last body is the else: an
        // index beyond the conditions runs without a check. Nothing here pushes a frame, so a set
        // inside an if stays visible after it.
        for (std::size_t i = 0; i < stmt.bodies.size(); ++i) {
            if (i < stmt.conditions.size() && !evaluate(*stmt.conditions[i]).truthy()) continue;
            // Returned directly, so a break or continue inside the if reaches the enclosing loop.
            return execute(stmt.bodies[i]);
        }
        break;
    case Stmt::Kind::forLoop: executeFor(stmt); break;
    case Stmt::Kind::set: assign(stmt, evaluate(*stmt.expr)); break;
    case Stmt::Kind::setBlock: {
        std::string captured;
        // Redirects output to captured while the block runs, then puts the old target back before
        // assigning, so the text ends up in the variable and not in the output.
        std::string* saved = out_;
        out_ = &captured;
        execute(stmt.bodies[0]);
        out_ = saved;
        assign(stmt, Value(std::move(captured)));
        break;
    }
    // A macro is an ordinary variable in the current frame. It can be passed around or replaced,
    // and one defined in a loop body goes away with that iteration's frame.
    case Stmt::Kind::macro: (*frames_.back())[stmt.targets[0]] = makeMacro(stmt); break;
    case Stmt::Kind::breakLoop: return Flow::breakLoop;
    case Stmt::Kind::continueLoop: return Flow::continueLoop;
    case Stmt::Kind::scope: return execute(stmt.bodies[0]);
    }
    // Measures the current buffer after the statement has run, so a macro or set block body is
    // checked against its own text while it is being captured.
    if (out_ && out_->size() > kMaxOutputBytes) fail(stmt.line, "the template output is too large");
    return Flow::normal;
}

// Stores a value under one name, several names or a namespace attribute. Plain names go into the
// innermost frame even if an outer one has the same name, so a set in a loop body hides the outer
// variable and is gone in the next iteration.
void Interpreter::assign(const Stmt& stmt, Value value) {
    if (!stmt.targetAttribute.empty()) {
        // The local copy still refers to the shared namespace object, so setting the attribute
        // through it changes what the template sees.
        const Value target = lookup(stmt.targets[0]);
        if (!target.isNamespace())
            fail(stmt.line, "cannot assign attribute on non-namespace object '" + stmt.targets[0] + "'");
        // Namespaces are shared by reference count. One that could reach itself through its
        // attributes would form a cycle that is never freed.
        if (value.holdsNamespace()) fail(stmt.line, "a namespace attribute cannot hold a namespace");
        target.asNamespace().attributes.set(stmt.targetAttribute, std::move(value));
        return;
    }
    if (stmt.targets.size() == 1) {
        (*frames_.back())[stmt.targets[0]] = std::move(value);
        return;
    }
    // Unpacking accepts whatever iterate does, including a string or the keys of a dict. The
    // counts must match exactly and are checked before a name is set, so a mismatch leaves the
    // frame as it was.
    const List items = iterate(value, stmt.line);
    if (items.size() != stmt.targets.size())
        fail(stmt.line, "cannot unpack " + std::to_string(items.size()) + " values into " +
                            std::to_string(stmt.targets.size()) + " names");
    for (std::size_t i = 0; i < items.size(); ++i) (*frames_.back())[stmt.targets[i]] = items[i];
}

// Evaluates the iterable once, applies the filter, then runs the body once per remaining item in a
// fresh frame.
void Interpreter::executeFor(const Stmt& stmt) {
    const List all = iterate(evaluate(*stmt.expr), stmt.line);
    // Binds an item to the loop's names. It takes the frame as a parameter because the filter pass
    // and the main pass each bind into frames of their own.
    auto bind = [&](Frame& frame, const Value& item) {
        if (stmt.targets.size() == 1) {
            frame[stmt.targets[0]] = item;
            return;
        }
        const List parts = iterate(item, stmt.line);
        if (parts.size() != stmt.targets.size())
            fail(stmt.line, "cannot unpack " + std::to_string(parts.size()) + " values into " +
                                std::to_string(stmt.targets.size()) + " names");
        for (std::size_t i = 0; i < parts.size(); ++i) frame[stmt.targets[i]] = parts[i];
    };

    // A loop filter ("for x in xs if cond") runs before the loop, so loop.length counts what passes.
    List items;
    if (stmt.condition) {
        for (const Value& item : all) {
            // The condition may use the loop's names, so each item gets a temporary frame for the
            // check. It has no "loop" entry, since the final length isn't known yet.
            auto frame = std::make_shared<Frame>();
            bind(*frame, item);
            frames_.push_back(frame);
            const bool keep = evaluate(*stmt.condition).truthy();
            frames_.pop_back();
            if (keep) items.push_back(item);
        }
    } else {
        items = all;
    }

    // The else body runs when the input was empty and also when the filter rejected everything. It
    // runs in the surrounding frame, so what it sets stays there.
    if (items.empty()) {
        if (stmt.bodies.size() > 1) execute(stmt.bodies[1]);
        return;
    }
    const auto length = static_cast<std::int64_t>(items.size());
    // One cycle() for the whole loop, reading the current index.
    auto index = std::make_shared<std::int64_t>(0);
    // The callable captures a shared index instead of a number, so one object can be reused in
    // each iteration and still see the current position. For example, cycle("odd", "even") at
    // index 3 takes 3 % 2 = 1 and gives "even".
    const Value cycle(Callable{"cycle", [index](Interpreter&, const Arguments& a) -> Value {
                                   if (a.positional.empty()) throw TemplateError("no items for cycling given");
                                   return a.positional[static_cast<std::size_t>(*index) % a.positional.size()];
                               }});
    for (std::int64_t i = 0; i < length; ++i) {
        *index = i;
        // A new frame per iteration keeps names set in the body from leaking into the next one.
        // Carrying a value across iterations takes a namespace.
        auto frame = std::make_shared<Frame>();
        bind(*frame, items[static_cast<std::size_t>(i)]);
        Dict loop;
        loop.entries.reserve(12);
        // For three items with i = 1: index is 2, index0 is 1, revindex is 3 - 1 = 2 and revindex0
        // is 1. These are rebuilt each time as plain dict entries, so the template reads them like
        // those of any other dict.
        loop.set("index", Value(i + 1));
        loop.set("index0", Value(i));
        loop.set("revindex", Value(length - i));
        loop.set("revindex0", Value(length - i - 1));
        loop.set("first", Value(i == 0));
        loop.set("last", Value(i == length - 1));
        loop.set("length", Value(length));
        // In Jinja, depth counts levels of a recursive loop rather than nesting. Loops here don't
        // call themselves, so the values are constant.
        loop.set("depth", Value(1));
        loop.set("depth0", Value(0));
        // At the ends there is no neighbour, and the entry is undefined rather than none, so
        // "loop.previtem is defined" tells the two cases apart.
        loop.set("previtem", i > 0 ? items[static_cast<std::size_t>(i - 1)] : Value::undefined("previtem"));
        loop.set("nextitem", i + 1 < length ? items[static_cast<std::size_t>(i + 1)] : Value::undefined("nextitem"));
        loop.set("cycle", cycle);
        (*frame)["loop"] = Value(std::move(loop));
        // The counter is a member, not a local, so nested loops add up: 1,000 outer iterations
        // with 1,000 inner ones pass the limit even though each loop is short.
        if (++iterations_ > kMaxLoopIterations) fail(stmt.line, "the template loops too long");
        frames_.push_back(frame);
        const Flow flow = execute(stmt.bodies[0]);
        frames_.pop_back();
        // A continue needs no handling of its own: execute has already left the body early, and
        // the loop simply goes on.
        if (flow == Flow::breakLoop) break;
    }
}

// Wraps a macro statement in a callable that returns the text its body writes. The callable keeps
// a pointer to the statement, so the parsed program has to outlive every call to it.
Value Interpreter::makeMacro(const Stmt& stmt) {
    const Stmt* macro = &stmt;
    // Weak: the macro itself lives in the root frame.
    std::weak_ptr<Frame> weakRoot = frames_.front();
    return Value(Callable{stmt.targets[0], [macro, weakRoot](Interpreter& self, const Arguments& args) -> Value {
                              if (self.depth_ >= kMaxMacroDepth) fail(macro->line, "macro calls nest too deeply");
                              // Locking holds the root frame alive for the whole call. It fails
                              // once the interpreter that owned the frame is gone.
                              auto root = weakRoot.lock();
                              if (!root) fail(macro->line, "macro called after its template finished");
                              auto frame = std::make_shared<Frame>();
                              // The caller's frames are set aside, and the macro sees only the
                              // root frame and its own. So a macro reads globals and its
                              // parameters but not the loop variables of the place that calls it.
                              std::vector<std::shared_ptr<Frame>> saved = std::move(self.frames_);
                              self.frames_ = {root, frame};
                              ++self.depth_;
                              std::string output;
                              std::string* savedOut = self.out_;
                              try {
                                  if (args.positional.size() > macro->parameters.size())
                                      fail(macro->line, "macro '" + macro->targets[0] + "' takes " +
                                                            std::to_string(macro->parameters.size()) + " arguments");
                                  // A parameter takes the argument given by position or name, then
                                  // its default, then undefined. Defaults are evaluated in the
                                  // macro's frame in order, so a later default can refer to an
                                  // earlier parameter.
                                  for (std::size_t i = 0; i < macro->parameters.size(); ++i) {
                                      const auto& [name, fallback] = macro->parameters[i];
                                      if (const Value* given = args.get(i, name)) (*frame)[name] = *given;
                                      else if (fallback) (*frame)[name] = self.evaluate(*fallback);
                                      else (*frame)[name] = Value::undefined(name);
                                  }
                                  // Redirected after the parameters are ready, so output holds
                                  // just what the body writes.
                                  self.out_ = &output;
                                  self.execute(macro->bodies[0]);
                              } catch (...) {
                                  // The same restoration is needed on both ways out. Without it
                                  // here, an error would leave the interpreter with the macro's
                                  // frames and an output pointer to a string that no longer
                                  // exists.
                                  self.out_ = savedOut;
                                  self.frames_ = std::move(saved);
                                  --self.depth_;
                                  throw;
                              }
                              self.out_ = savedOut;
                              self.frames_ = std::move(saved);
                              --self.depth_;
                              // The text is returned as a value, so a macro call can be printed,
                              // assigned or piped into a filter like any other expression.
                              return Value(std::move(output));
                          }});
}

// Expressions ----------------------------------------------------------------------------------

Arguments Interpreter::evaluateArguments(const Expr& expr, std::size_t firstOperand) {
    Arguments args;
    // The first operands are not arguments: calls, filters and tests keep the callee or input at
    // position 0 and pass 1 here. Positional arguments are evaluated before keyword ones.
    for (std::size_t i = firstOperand; i < expr.operands.size(); ++i)
        args.positional.push_back(evaluate(*expr.operands[i]));
    for (const auto& [name, value] : expr.keywords) args.keyword.emplace_back(name, evaluate(*value));
    return args;
}

// Calls a built-in, bound method or macro. Undefined is reported before the general check so that
// the message names the missing variable or attribute.
Value Interpreter::callValue(const Value& callee, const Arguments& arguments, int line) {
    if (callee.isUndefined()) fail(line, "'" + callee.undefinedName() + "' is undefined");
    if (!callee.isCallable()) fail(line, "'" + callee.typeName() + "' object is not callable");
    try {
        return callee.asCallable().call(*this, arguments);
    } catch (const TemplateError&) {
        // Passed on unchanged, so an error inside a macro keeps the line where it happened instead
        // of gaining the line of the call.
        throw;
    } catch (const std::exception& e) {
        // Other exceptions from a callable, such as those of the standard library, become a
        // TemplateError with the line of the call.
        fail(line, e.what());
    }
}

// Computes an expression by recursion over its operands. Operands are evaluated left to right into
// named variables where the order matters, since C++ leaves the order of function arguments open.
Value Interpreter::evaluate(const Expr& expr) {
    switch (expr.kind) {
    case Expr::Kind::literal: return expr.value;
    case Expr::Kind::name: return lookup(expr.name);
    case Expr::Kind::attribute: return attribute(evaluate(*expr.operands[0]), expr.name, expr.line);
    case Expr::Kind::item: {
        const Value target = evaluate(*expr.operands[0]);
        return item(target, evaluate(*expr.operands[1]), expr.line);
    }
    case Expr::Kind::slice: {
        const Value target = evaluate(*expr.operands[0]);
        Value parts[3];
        // Operands 1 to 3 are start, stop and step, and a part left out is a null pointer. It
        // becomes none, which sliceIndices reads as "use the default".
        for (int i = 0; i < 3; ++i) parts[i] = expr.operands[1 + i] ? evaluate(*expr.operands[1 + i]) : Value(None{});
        if (target.isString()) {
            // Sliced by code point, as Python does, so a slice can't cut a multi-byte character in
            // half.
            const auto cps = strings::codePoints(target.asString());
            std::string out;
            for (std::size_t i :
                 sliceIndices(static_cast<std::int64_t>(cps.size()), parts[0], parts[1], parts[2], expr.line))
                out += cps[i];
            return Value(std::move(out));
        }
        if (target.isList()) {
            const List& list = target.asList();
            List out;
            for (std::size_t i :
                 sliceIndices(static_cast<std::int64_t>(list.size()), parts[0], parts[1], parts[2], expr.line))
                out.push_back(list[i]);
            // A slice of a tuple stays a tuple. This matters for comparing, joining and %
            // formatting, which treat the two kinds differently.
            return target.isTuple() ? Value::tuple(std::move(out)) : Value(std::move(out));
        }
        if (target.isUndefined()) fail(expr.line, "'" + target.undefinedName() + "' is undefined");
        // Jinja slices with Python's own subscript (no undefined fallback as for items).
        fail(expr.line, "'" + target.typeName() + "' object is not subscriptable");
    }
    case Expr::Kind::call: {
        const Value callee = evaluate(*expr.operands[0]);
        return callValue(callee, evaluateArguments(expr, 1), expr.line);
    }
    case Expr::Kind::filter: {
        const Value input = evaluate(*expr.operands[0]);
        return applyFilter(expr.name, input, evaluateArguments(expr, 1), expr.line);
    }
    case Expr::Kind::test: {
        const Value input = evaluate(*expr.operands[0]);
        const bool result = applyTest(expr.name, input, evaluateArguments(expr, 1), expr.line);
        // Comparing with the negated flag flips the result for "is not" and leaves it for "is".
        return Value(result != expr.negated);
    }
    case Expr::Kind::unary: {
        const Value operand = evaluate(*expr.operands[0]);
        if (expr.name == "not") return Value(!operand.truthy());
        if (!operand.isNumber())
            fail(expr.line, "bad operand type for unary " + expr.name + ": '" + operand.typeName() + "'");
        // A bool counts as a number, and unary plus turns it into an integer, so +true is 1.
        if (expr.name == "+") return operand.isBool() ? Value(operand.asInteger()) : operand;
        if (operand.isFloat()) return Value(-operand.asNumber());
        // The smallest 64-bit integer has no positive counterpart, and negating it would be
        // undefined behaviour in C++.
        if (operand.asInteger() == INT64_MIN) fail(expr.line, "integer overflow");
        return Value(-operand.asInteger());
    }
    case Expr::Kind::binary: {
        // "and" and "or" return one of the operands, not a bool, and skip the right side when the
        // left decides. So name or "user" gives "user" for an empty name.
        if (expr.name == "and") {
            Value left = evaluate(*expr.operands[0]);
            return left.truthy() ? evaluate(*expr.operands[1]) : left;
        }
        if (expr.name == "or") {
            Value left = evaluate(*expr.operands[0]);
            return left.truthy() ? left : evaluate(*expr.operands[1]);
        }
        const Value left = evaluate(*expr.operands[0]);
        const Value right = evaluate(*expr.operands[1]);
        return binary(expr.name, left, right, expr.line);
    }
    case Expr::Kind::compare: {
        // Handles chains such as 1 < x < 5. The right operand of one step becomes the left of the
        // next, so x is evaluated once, and the chain ends at the first false comparison without
        // evaluating the rest.
        Value left = evaluate(*expr.operands[0]);
        for (std::size_t i = 0; i < expr.comparators.size(); ++i) {
            Value right = evaluate(*expr.operands[i + 1]);
            if (!compare(expr.comparators[i], left, right, expr.line)) return Value(false);
            left = std::move(right);
        }
        return Value(true);
    }
    case Expr::Kind::conditional:
        // The operands are the value, the condition and the else value, in the order they are
        // written. The condition runs first, and just the chosen branch is evaluated.
        if (evaluate(*expr.operands[1]).truthy()) return evaluate(*expr.operands[0]);
        // Without an else part the result is undefined, which prints according to the rules for
        // undefined values and can be caught with the default filter.
        return expr.operands[2] ? evaluate(*expr.operands[2]) : Value::undefined("else");
    case Expr::Kind::list:
    case Expr::Kind::tuple: {
        List list;
        for (const auto& e : expr.operands) list.push_back(evaluate(*e));
        return expr.kind == Expr::Kind::tuple ? Value::tuple(std::move(list)) : Value(std::move(list));
    }
    case Expr::Kind::dict: {
        Dict dict;
        // Keys and values alternate in the operand list, so the loop moves two at a time.
        for (std::size_t i = 0; i + 1 < expr.operands.size(); i += 2) {
            const Value key = evaluate(*expr.operands[i]);
            if (!key.isString()) fail(expr.line, "only string keys are supported in dict literals");
            dict.set(key.asString(), evaluate(*expr.operands[i + 1]));
        }
        return Value(std::move(dict));
    }
    }
    fail(expr.line, "unknown expression");
}

// Resolves target.name. A missing attribute gives undefined, but reading one from an undefined
// value fails, so in a.b.c a missing b is reported when c is read.
Value Interpreter::attribute(const Value& target, const std::string& name, int line) {
    if (target.isUndefined()) fail(line, "'" + target.undefinedName() + "' is undefined");
    if (target.isNamespace()) {
        const Value* v = target.asNamespace().attributes.find(name);
        return v ? *v : Value::undefined(name);
    }
    // Methods come before dict entries here, and item has it the other way round. For a dict with
    // a key "items", d.items is the method if boundMethod knows it, while d["items"] is the entry.
    if (Value method = strings::boundMethod(target, name); !method.isUndefined()) return method;
    if (target.isDict()) {
        const Value* v = target.asDict().find(name);
        return v ? *v : Value::undefined(name);
    }
    return Value::undefined(name);
}

// Resolves target[key]. Keys that can't be found give undefined instead of an error, as in Jinja,
// with the exception of an undefined target.
Value Interpreter::item(const Value& target, const Value& key, int line) {
    if (target.isUndefined()) fail(line, "'" + target.undefinedName() + "' is undefined");
    if (target.isDict() && key.isString()) {
        if (const Value* v = target.asDict().find(key.asString())) return *v;
        // A key that isn't in the dict may still name a method, so the lookup goes on as an
        // attribute.
        return attribute(target, key.asString(), line);
    }
    // Floats are not accepted as an index, not even whole ones such as 1.0. They fall through to
    // the undefined result at the end.
    if ((target.isList() || target.isString()) && key.isNumber() && !key.isFloat()) {
        std::int64_t index = key.asInteger();
        if (target.isList()) {
            const auto size = static_cast<std::int64_t>(target.asList().size());
            // Negative indices count from the end: -1 on a size of 4 becomes 3, and -5 becomes -1,
            // which is out of range. The undefined value shows the index as it was written.
            if (index < 0) index += size;
            if (index < 0 || index >= size) return Value::undefined("[" + std::to_string(key.asInteger()) + "]");
            return target.asList()[static_cast<std::size_t>(index)];
        }
        const auto cps = strings::codePoints(target.asString());
        const auto size = static_cast<std::int64_t>(cps.size());
        if (index < 0) index += size;
        if (index < 0 || index >= size) return Value::undefined("[" + std::to_string(key.asInteger()) + "]");
        return Value(cps[static_cast<std::size_t>(index)]);
    }
    if (key.isString()) return attribute(target, key.asString(), line);
    return Value::undefined("[" + key.str() + "]");
}

// Applies an operator to two evaluated operands. Numbers are handled first, then the meanings
// operators have for strings and sequences; combinations that match nothing end in unsupported.
Value Interpreter::binary(const std::string& op, const Value& left, const Value& right, int line) {
    // Unlike "+", this joins the text forms of both operands, so 1 ~ "a" gives "1a" where 1 + "a"
    // is an error.
    if (op == "~") {
        std::string l = left.str(), r = right.str();
        requireStringSize(static_cast<double>(l.size()) + static_cast<double>(r.size()));
        return Value(l + r);
    }
    // Declared to return a Value so that callers can write "return unsupported()", though it
    // always throws. An undefined operand is reported by name first, which says more than its
    // type.
    auto unsupported = [&]() -> Value {
        if (left.isUndefined()) fail(line, "'" + left.undefinedName() + "' is undefined");
        if (right.isUndefined()) fail(line, "'" + right.undefinedName() + "' is undefined");
        fail(line,
             "unsupported operand type(s) for " + op + ": '" + left.typeName() + "' and '" + right.typeName() + "'");
    };
    if (left.isNumber() && right.isNumber()) {
        const bool integral = !left.isFloat() && !right.isFloat();
        // The integer forms are read only when neither side is a float. Keeping them apart from
        // the doubles preserves integers above 2^53, which a double can't hold exactly.
        const std::int64_t a = integral ? left.asInteger() : 0, b = integral ? right.asInteger() : 0;
        const double x = left.asNumber(), y = right.asNumber();
        std::int64_t r = 0;
        if (op == "+" || op == "-" || op == "*") {
            if (!integral) return Value(op == "+" ? x + y : op == "-" ? x - y : x * y);
            // The builtins report overflow rather than wrapping. Python's integers grow without
            // limit, so failing is preferable to a wrong number in the output.
            const bool overflow = op == "+"   ? __builtin_add_overflow(a, b, &r)
                                  : op == "-" ? __builtin_sub_overflow(a, b, &r)
                                              : __builtin_mul_overflow(a, b, &r);
            if (overflow) fail(line, "integer overflow");
            return Value(r);
        }
        // Division gives a float even for two integers, as in Python: 4 / 2 is 2.0.
        if (op == "/") {
            if (y == 0) fail(line, "division by zero");
            return Value(x / y);
        }
        if (op == "//" || op == "%") {
            if (y == 0) fail(line, op == "//" ? "integer division or modulo by zero" : "modulo by zero");
            if (integral) {
                // This quotient would be 2^63, one more than the type holds. The C++ remainder is
                // undefined for the same pair, so the check covers both operators.
                if (a == INT64_MIN && b == -1) fail(line, "integer overflow");
                std::int64_t q = a / b, m = a % b;
                // C++ rounds the quotient towards zero, Python rounds it down. For -7 and 2, C++
                // gives q = -3 and m = -1; the signs of m and b differ, so q becomes -4 and m
                // becomes 1.
                if (m != 0 && ((m < 0) != (b < 0))) {
                    --q;
                    m += b;
                }
                return op == "//" ? Value(q) : Value(m);
            }
            // CPython's float_rem and float_floor_div, signed zeros included.
            double mod = std::fmod(x, y);
            // fmod takes the sign of x, Python's result that of y. For -7.5 % 2 it gives -1.5, and
            // adding y makes 0.5.
            if (mod != 0) {
                if ((y < 0) != (mod < 0)) mod += y;
            } else {
                mod = std::copysign(0.0, y);
            }
            if (op == "%") return Value(mod);
            // Subtracting the remainder first makes the quotient close to whole: (-7.5 - 0.5) / 2
            // is -4.
            const double div = (x - mod) / y;
            double floorDiv = 0;
            if (div != 0) {
                floorDiv = std::floor(div);
                // Rounding error can leave div just below a whole number, and floor would then be
                // one too low. A fraction above one half shows that this happened.
                if (div - floorDiv > 0.5) floorDiv += 1.0;
            } else {
                floorDiv = std::copysign(0.0, x / y);
            }
            return Value(floorDiv);
        }
        if (op == "**") {
            // Integer powers stay exact and fail on overflow. A negative exponent goes to pow
            // instead, so 2 ** -1 is 0.5.
            if (integral && b >= 0) {
                std::int64_t result = 1;
                for (std::int64_t i = 0; i < b; ++i)
                    if (__builtin_mul_overflow(result, a, &result)) fail(line, "integer overflow");
                return Value(result);
            }
            return Value(std::pow(x, y));
        }
        return unsupported();
    }
    // For strings, % is Python's formatting. A tuple supplies one argument per item, while another
    // value, a list included, is a single argument.
    if (op == "%" && left.isString()) {
        try {
            // A list, dict or undefined may be read as a mapping, so Python lets it go unused.
            const bool mappingLike = (right.isList() && !right.isTuple()) || right.isDict() || right.isUndefined();
            return Value(
                strings::percentFormat(left.asString(), right.isTuple() ? right.asList() : List{right}, mappingLike));
        } catch (const TemplateError& e) {
            // Formatting errors come without a position, so they are raised again with the line of
            // the expression.
            fail(line, e.what());
        }
    }
    if (op == "+") {
        if (left.isString() && right.isString()) {
            // Sizes are added as doubles, which can't wrap around, and checked before the joined
            // string is allocated.
            requireStringSize(static_cast<double>(left.asString().size()) +
                              static_cast<double>(right.asString().size()));
            return Value(left.asString() + right.asString());
        }
        // A list and a tuple can't be joined, as in Python.
        if (left.isList() && right.isList() && left.isTuple() == right.isTuple()) {
            requireListSize(static_cast<double>(left.asList().size()) + static_cast<double>(right.asList().size()));
            List joined = left.asList();
            joined.insert(joined.end(), right.asList().begin(), right.asList().end());
            return left.isTuple() ? Value::tuple(std::move(joined)) : Value(std::move(joined));
        }
        return unsupported();
    }
    if (op == "*") {
        // Repetition works in either order, "ab" * 3 and 3 * "ab". Two numbers were handled above,
        // so if the left side is a number the right one has to be the sequence.
        const Value* sequence = left.isNumber() ? &right : &left;
        const Value* count = left.isNumber() ? &left : &right;
        if (!count->isNumber() || count->isFloat()) return unsupported();
        // A negative count acts as zero and gives an empty result.
        const std::int64_t n = std::max<std::int64_t>(0, count->asInteger());
        if (sequence->isString()) {
            // The product is computed in doubles because the integer product could overflow and
            // slip under the limit.
            if (static_cast<double>(sequence->asString().size()) * static_cast<double>(n) > kMaxOutputBytes)
                fail(line, "repeated string is too large");
            std::string out;
            for (std::int64_t i = 0; i < n; ++i) out += sequence->asString();
            return Value(std::move(out));
        }
        if (sequence->isList()) {
            if (static_cast<double>(sequence->asList().size()) * static_cast<double>(n) > 1e6)
                fail(line, "repeated list is too large");
            List out;
            for (std::int64_t i = 0; i < n; ++i)
                out.insert(out.end(), sequence->asList().begin(), sequence->asList().end());
            return sequence->isTuple() ? Value::tuple(std::move(out)) : Value(std::move(out));
        }
    }
    return unsupported();
}

// Evaluates one step of a comparison. Equality works for values of different kinds, while ordering
// fails when lessThan has no order for them.
bool Interpreter::compare(const std::string& op, const Value& left, const Value& right, int line) {
    if (op == "==") return left == right;
    if (op == "!=") return !(left == right);
    if (op == "in" || op == "not in") {
        bool found = false;
        // On a string, "in" looks for a substring and not for a single item, so "bc" in "abcd" is
        // true.
        if (right.isString()) {
            if (!left.isString()) fail(line, "'in <string>' requires string as left operand, not " + left.typeName());
            found = right.asString().find(left.asString()) != std::string::npos;
        } else if (right.isList()) {
            found = std::find(right.asList().begin(), right.asList().end(), left) != right.asList().end();
        } else if (right.isDict()) {
            // Python refuses mutable values as dict keys, so asking for one is an error and not
            // just false. Other non-string values are merely not found, because keys here are
            // strings.
            if ((left.isList() && !left.isTuple()) || left.isDict() || left.isNamespace())
                fail(line, "unhashable type: '" + left.typeName() + "'");
            found = left.isString() && right.asDict().find(left.asString()) != nullptr;
        } else if (right.isNamespace()) {
            found = left.isString() && right.asNamespace().attributes.find(left.asString()) != nullptr;
        } else if (!right.isUndefined()) {
            fail(line, "argument of type '" + right.typeName() + "' is not iterable");
        }
        // An undefined right side contains nothing: "in" gives false and "not in" gives true.
        return op == "in" ? found : !found;
    }
    if (op == "<") return lessThan(left, right, true, line);
    // The other orderings are built from lessThan by swapping or negating it: a > b is b < a, and
    // a <= b is "not b < a".
    if (op == ">") return lessThan(right, left, true, line);
    if (op == "<=") return !lessThan(right, left, true, line);
    if (op == ">=") return !lessThan(left, right, true, line);
    fail(line, "unknown comparison " + op);
}

// Tests ----------------------------------------------------------------------------------------

bool Interpreter::applyTest(const std::string& name, const Value& v, const Arguments& args, int line) {
    const Value none{None{}};
    // argOr returns a temporary, and binding it to a const reference keeps it alive until the
    // function ends. Without an argument the comparison tests compare with none.
    const Value& other = argOr(args, 0, "value", none);
    if (name == "defined") return !v.isUndefined();
    if (name == "undefined") return v.isUndefined();
    if (name == "none") return v.isNone();
    if (name == "true") return v.isBool() && v.asBool();
    if (name == "false") return v.isBool() && !v.asBool();
    if (name == "boolean") return v.isBool();
    if (name == "string") return v.isString();
    if (name == "number") return v.isNumber();
    if (name == "integer") return v.isInteger();
    if (name == "float") return v.isFloat();
    if (name == "mapping") return v.isDict();
    // Matches the kinds iterate accepts, undefined included, so a value that passes can be looped
    // over.
    if (name == "iterable") return v.isList() || v.isDict() || v.isString() || v.isUndefined();
    if (name == "sequence") return v.isList() || v.isDict() || v.isString() || v.isUndefined();
    if (name == "callable") return v.isCallable();
    if (name == "even" || name == "odd") {  // value % 2, with Python's float modulo
        if (!v.isNumber()) fail(line, "the '" + name + "' test needs a number");
        // Uses the floored remainder from binary, so -3 % 2 is 1 and -3 counts as odd. A value
        // such as 2.5 leaves 0.5 and is neither even nor odd.
        const Value remainder = binary("%", v, Value(2), line);
        return name == "even" ? remainder == Value(0) : remainder == Value(1);
    }
    if (name == "divisibleby") {
        if (!v.isNumber() || !other.isNumber() || other.asNumber() == 0)
            fail(line, "divisibleby needs a non-zero number");
        return binary("%", v, other, line) == Value(0);
    }
    if (name == "eq" || name == "equalto" || name == "==") return compare("==", v, other, line);
    if (name == "ne" || name == "!=") return compare("!=", v, other, line);
    if (name == "lt" || name == "lessthan" || name == "<") return compare("<", v, other, line);
    if (name == "le" || name == "<=") return compare("<=", v, other, line);
    if (name == "gt" || name == "greaterthan" || name == ">") return compare(">", v, other, line);
    if (name == "ge" || name == ">=") return compare(">=", v, other, line);
    if (name == "in") return compare("in", v, other, line);
    if (name == "sameas") {
        // For none and bools the types have to agree as well, so equality across types isn't
        // enough there. Other values are compared by equality, not by identity.
        if (v.isNone() || v.isBool() || other.isNone() || other.isBool())
            return v.typeName() == other.typeName() && v == other;
        return v == other;
    }
    // Text without letters equals both its lower and its upper form, so "123" passes both tests.
    if (name == "lower") return v.isString() && strings::lower(v.asString()) == v.asString();
    if (name == "upper") return v.isString() && strings::upper(v.asString()) == v.asString();
    fail(line, "no test named '" + name + "'");
}

// Filters --------------------------------------------------------------------------------------

// One application of a filter, with the interpreter operations filters build on.
struct FilterCall {
    // These are references, valid only during the applyFilter call that builds the object. A
    // filter that wants to keep something has to copy it.
    Interpreter& self;
    const std::string& name;
    const Value& input;
    const Arguments& args;
    int line;

    Value attribute(const Value& target, const std::string& n, int l) const { return self.attribute(target, n, l); }
    Value binary(const std::string& op, const Value& a, const Value& b, int l) const {
        return self.binary(op, a, b, l);
    }
    bool applyTest(const std::string& n, const Value& in, const Arguments& a, int l) const {
        return self.applyTest(n, in, a, l);
    }
    Value applyFilter(const std::string& n, const Value& in, const Arguments& a, int l) const {
        return self.applyFilter(n, in, a, l);
    }
};

namespace {

// Undefined reads as "" where a filter wants text.
std::string stringOf(const Value& value) {
    if (value.isUndefined()) return "";
    return value.str();
}

// Removes characters from both ends. If the chars argument is missing or not a string, strip gets
// a null pointer and uses its default set.
Value trim(const FilterCall& c) {
    const Value& v = c.input;
    const Arguments& args = c.args;
    const Value* chars = args.get(0, "chars");
    return Value(strings::strip(stringOf(v), chars && chars->isString() ? &chars->asString() : nullptr, true, true));
}

Value length(const FilterCall& c) {
    const Value& v = c.input;
    const int line = c.line;
    // Counts code points, not bytes, so "é" as a single code point has length 1.
    if (v.isString()) return Value(static_cast<std::int64_t>(strings::codePoints(v.asString()).size()));
    if (v.isList()) return Value(static_cast<std::int64_t>(v.asList().size()));
    if (v.isDict()) return Value(static_cast<std::int64_t>(v.asDict().entries.size()));
    if (v.isUndefined()) return Value(0);
    fail(line, "object of type '" + v.typeName() + "' has no len()");
}

Value tojson(const FilterCall& c) {
    const Value& v = c.input;
    const Arguments& args = c.args;
    const int line = c.line;
    const Value none{None{}};
    const Value& indent = argOr(args, 0, "indent", none);
    // No template passes a hundred positional arguments, so in practice sort_keys is read by name.
    const Value& sortKeys = argOr(args, 99, "sort_keys", Value(false));
    // Most text filters read undefined as empty, but there is no JSON for it, so it fails here.
    if (v.isUndefined()) fail(line, "'" + v.undefinedName() + "' is undefined");
    // -1 stands for "no indent given", and other negative widths are raised to it below. The upper
    // check comes before the cast because a large 64-bit width wouldn't fit in an int.
    const std::int64_t width = indent.isNumber() ? indent.asInteger() : -1;
    if (width > static_cast<std::int64_t>(kMaxStringBytes)) fail(line, "the tojson indent is too large");
    return Value(v.toJSON(static_cast<int>(std::max<std::int64_t>(width, -1)), sortKeys.truthy()));
}

Value upper(const FilterCall& c) {
    const Value& v = c.input;
    return Value(strings::upper(stringOf(v)));
}

Value lower(const FilterCall& c) {
    const Value& v = c.input;
    return Value(strings::lower(stringOf(v)));
}

Value capitalize(const FilterCall& c) {
    const Value& v = c.input;
    return Value(strings::capitalize(stringOf(v)));
}

Value title(const FilterCall& c) {
    const Value& v = c.input;
    return Value(strings::title(stringOf(v)));
}

Value defaultValue(const FilterCall& c) {
    const Value& v = c.input;
    const Arguments& args = c.args;
    const Value& fallback = argOr(args, 0, "default_value", Value(""));
    const bool boolean = argOr(args, 1, "boolean", Value(false)).truthy();
    // Only undefined is replaced unless the second argument is true. So "" | default("x") stays
    // "", while "" | default("x", true) gives "x".
    if (v.isUndefined() || (boolean && !v.truthy())) return fallback;
    return v;
}

Value firstOrLast(const FilterCall& c) {
    const Value& v = c.input;
    const int line = c.line;
    const std::string& name = c.name;
    const List items = iterate(v, line);
    // An empty or undefined input gives an undefined value named after the filter, so it can still
    // be passed on to default.
    if (items.empty()) return Value::undefined(name);
    return name == "first" ? items.front() : items.back();
}

Value join(const FilterCall& c) {
    const Value& v = c.input;
    const Arguments& args = c.args;
    const int line = c.line;
    const std::string separator = stringArg(args, 0, "d", "", line);
    const Value* attr = args.get(1, "attribute");
    std::string out;
    bool first = true;
    for (const Value& item : iterate(v, line)) {
        // The separator goes before each item but the first. A flag is needed because out may
        // still be empty after an item that prints as nothing.
        if (!first) out += separator;
        first = false;
        out += (attr ? c.attribute(item, attr->str(), line) : item).str();
        // Checked after each item, so a long list stops soon after passing the limit instead of
        // being joined in full.
        requireStringSize(static_cast<double>(out.size()));
    }
    return Value(std::move(out));
}

Value toList(const FilterCall& c) {
    const Value& v = c.input;
    const int line = c.line;
    return Value(iterate(v, line));
}

Value toString(const FilterCall& c) {
    const Value& v = c.input;
    return Value(stringOf(v));
}

Value safeOrEscape(const FilterCall& c) {
    const Value& v = c.input;
    const std::string& name = c.name;
    // There is no marker for text that is already escaped, so safe only converts its input to a
    // string and leaves the characters as they are.
    if (name == "safe") return v.isUndefined() ? Value("") : Value(stringOf(v));
    return Value(htmlEscape(stringOf(v)));
}

Value toInt(const FilterCall& c) {
    const Value& v = c.input;
    const Arguments& args = c.args;
    const int line = c.line;
    if (v.isUndefined()) fail(line, "'" + v.undefinedName() + "' is undefined");
    const Value& fallback = argOr(args, 0, "default", Value(0));
    if (v.isNumber()) {
        const double d = v.asNumber();
        // Converting a double outside the 64-bit range is undefined in C++. The bound lies just
        // below 2^63, about 9.22e18, and also keeps infinity and NaN out.
        if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return fallback;
        return Value(v.asInteger());
    }
    if (v.isString()) {
        try {
            std::size_t used = 0;
            const std::string text = strings::strip(v.asString(), nullptr, true, true);
            const long long n = std::stoll(text, &used, 10);
            // stoll stops at the first character it can't use, so the number counts only if it
            // used the whole text. "12" ends here, while "12.7" leaves ".7" and goes to stod,
            // whose result is cut to 12.
            if (used == text.size()) return Value(static_cast<std::int64_t>(n));
            const double d = std::stod(text, &used);
            if (used == text.size() && std::isfinite(d) && std::fabs(d) < 9.2e18)
                return Value(static_cast<std::int64_t>(d));
        } catch (const std::exception&) {}
    }
    // Reached by text that is not a number and by other kinds of value. The exceptions stoll and
    // stod throw for such text are swallowed above to get here.
    return fallback;
}

Value toFloat(const FilterCall& c) {
    const Value& v = c.input;
    const Arguments& args = c.args;
    const int line = c.line;
    if (v.isUndefined()) fail(line, "'" + v.undefinedName() + "' is undefined");
    const Value& fallback = argOr(args, 0, "default", Value(0.0));
    if (v.isNumber()) return Value(v.asNumber());
    if (v.isString()) {
        try {
            std::size_t used = 0;
            const std::string text = strings::strip(v.asString(), nullptr, true, true);
            const double d = std::stod(text, &used);
            // Text with something left over, such as "1.5x", counts as not a number and gives the
            // fallback.
            if (used == text.size()) return Value(d);
        } catch (const std::exception&) {}
    }
    return fallback;
}

Value absolute(const FilterCall& c) {
    const Value& v = c.input;
    const int line = c.line;
    if (!v.isNumber()) fail(line, "bad operand type for abs(): '" + v.typeName() + "'");
    if (v.isFloat()) return Value(std::fabs(v.asNumber()));
    // The absolute value of the smallest integer doesn't fit in 64 bits.
    if (v.asInteger() == INT64_MIN) fail(line, "integer overflow");
    return Value(v.asInteger() < 0 ? -v.asInteger() : v.asInteger());
}

Value rounded(const FilterCall& c) {
    const Value& v = c.input;
    const Arguments& args = c.args;
    const int line = c.line;
    if (!v.isNumber()) fail(line, "round needs a number");
    const std::int64_t precision = argOr(args, 0, "precision", Value(0)).asInteger();
    const std::string method = stringArg(args, 1, "method", "common", line);
    // Scales so the wanted digit is at the units place, rounds and scales back: 2.567 with
    // precision 2 becomes 256.7, then 257, then 2.57. A negative precision rounds to tens or
    // hundreds.
    const double scale = std::pow(10.0, static_cast<double>(precision));
    const double x = v.asNumber() * scale;
    // "common" is Python's round(): halves go to the even neighbour.
    if (method == "common" && !v.isFloat() && precision >= 0) return Value(v.asInteger());  // round() keeps ints
    // nearbyint follows the current rounding mode, by default halves to even, so 2.5 gives 2 and
    // 3.5 gives 4. The result is a float, even for ceil and floor of an integer.
    const double r = method == "ceil" ? std::ceil(x) : method == "floor" ? std::floor(x) : std::nearbyint(x);
    return Value(r / scale);
}

Value replaced(const FilterCall& c) {
    const Value& v = c.input;
    const Arguments& args = c.args;
    const int line = c.line;
    const Value none{None{}};
    const std::string old = stringArg(args, 0, "old", "", line);
    const std::string replacement = stringArg(args, 1, "new", "", line);
    const Value& count = argOr(args, 2, "count", none);
    return Value(strings::replace(stringOf(v), old, replacement, count.isNumber() ? count.asInteger() : -1));
}

Value reversed(const FilterCall& c) {
    const Value& v = c.input;
    const int line = c.line;
    if (v.isString()) {
        // Reversing bytes would break multi-byte characters, so the code points are reversed and
        // joined.
        auto cps = strings::codePoints(v.asString());
        std::reverse(cps.begin(), cps.end());
        std::string out;
        for (const auto& c : cps) out += c;
        return Value(std::move(out));
    }
    List items = iterate(v, line);
    std::reverse(items.begin(), items.end());
    return Value(std::move(items));
}

Value uniqueItems(const FilterCall& c) {
    const Value& v = c.input;
    const Arguments& args = c.args;
    const int line = c.line;
    List out;
    const bool caseSensitive = argOr(args, 0, "case_sensitive", Value(false)).truthy();
    const Value* attr = args.get(1, "attribute");
    // Keeps the first item for each key and preserves the input order. Keys need only equality for
    // this linear search, not a hash or an order, so values of mixed kinds work; the cost grows
    // with the square of the number of distinct keys.
    std::vector<Value> seen;
    for (const Value& item : iterate(v, line)) {
        Value key = attr ? c.attribute(item, attr->str(), line) : item;
        // Case is folded in the key alone, so ["a", "A", "b"] gives ["a", "b"] with the items
        // unchanged.
        if (!caseSensitive && key.isString()) key = Value(strings::lower(key.asString()));
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        out.push_back(item);
    }
    return Value(std::move(out));
}

// Serves both sort and dictsort. The latter first turns the mapping into (key, value) tuples, so
// the result can be looped over with two names.
Value sorted(const FilterCall& c) {
    const Value& v = c.input;
    const Arguments& args = c.args;
    const int line = c.line;
    const std::string& name = c.name;
    const bool dict = name == "dictsort";
    if (dict && !v.isDict()) fail(line, "dictsort needs a mapping");
    List items;
    if (dict)
        for (const auto& [k, value] : v.asDict().entries) items.push_back(Value::tuple(List{Value(k), value}));
    else items = iterate(v, line);
    // The two filters take their arguments in different positions: sort has reverse,
    // case_sensitive, attribute, and dictsort has case_sensitive, by, reverse.
    const bool reverse = argOr(args, dict ? 2 : 0, "reverse", Value(false)).truthy();
    const bool caseSensitive = argOr(args, dict ? 0 : 1, "case_sensitive", Value(false)).truthy();
    const Value* attr = dict ? nullptr : args.get(2, "attribute");
    const bool byValue = dict && stringArg(args, 1, "by", "key", line) == "value";
    auto key = [&](const Value& item) -> Value {
        if (dict) return item.asList()[byValue ? 1 : 0];
        return attr ? c.attribute(item, attr->str(), line) : item;
    };
    // Descending order swaps the operands and doesn't reverse the finished list. Equal items
    // therefore keep their input order both ways, as with Python's reverse=True.
    std::stable_sort(items.begin(), items.end(), [&](const Value& a, const Value& b) {
        return reverse ? lessThan(key(b), key(a), caseSensitive, line) : lessThan(key(a), key(b), caseSensitive, line);
    });
    return Value(std::move(items));
}

Value items(const FilterCall& c) {
    const Value& v = c.input;
    const int line = c.line;
    // Undefined gives no pairs, so a loop over a missing mapping does nothing. Other kinds of
    // value are an error.
    if (v.isUndefined()) return Value(List{});
    if (!v.isDict()) fail(line, "items needs a mapping");
    List items;
    for (const auto& [k, value] : v.asDict().entries) items.push_back(Value::tuple(List{Value(k), value}));
    return Value(std::move(items));
}

Value sum(const FilterCall& c) {
    const Value& v = c.input;
    const Arguments& args = c.args;
    const int line = c.line;
    const Value* attr = args.get(0, "attribute");
    // The items are added with the template's own "+", so its type rules and overflow check apply.
    // Starting from the number 0, strings fail; a start of "" lets them be joined.
    Value total = argOr(args, 1, "start", Value(0));
    for (const Value& item : iterate(v, line))
        total = c.binary("+", total, attr ? c.attribute(item, attr->str(), line) : item, line);
    return total;
}

Value minOrMax(const FilterCall& c) {
    const Value& v = c.input;
    const Arguments& args = c.args;
    const int line = c.line;
    const std::string& name = c.name;
    const List items = iterate(v, line);
    if (items.empty()) return Value::undefined(name);
    const bool caseSensitive = argOr(args, 0, "case_sensitive", Value(false)).truthy();
    const Value* attr = args.get(1, "attribute");
    auto key = [&](const Value& item) { return attr ? c.attribute(item, attr->str(), line) : item; };
    // Points into the local list, which stays unchanged during the search. An item has to be
    // strictly better to take over, so the first of several equal ones is returned.
    const Value* best = &items.front();
    for (const Value& item : items) {
        const bool better = name == "min" ? lessThan(key(item), key(*best), caseSensitive, line)
                                          : lessThan(key(*best), key(item), caseSensitive, line);
        if (better) best = &item;
    }
    // Returns the item itself, not the attribute it was compared by.
    return *best;
}

// Works in two ways: with an attribute keyword it reads that attribute from each item, otherwise
// it applies the filter named by the first argument.
Value mapped(const FilterCall& c) {
    const Value& v = c.input;
    const Arguments& args = c.args;
    const int line = c.line;
    List out;
    const Value* attr = nullptr;
    for (const auto& [k, value] : args.keyword)
        if (k == "attribute") attr = &value;
    if (attr) {
        const Value* fallback = nullptr;
        for (const auto& [k, value] : args.keyword)
            if (k == "default") fallback = &value;
        for (const Value& item : iterate(v, line)) {
            Value mapped = c.attribute(item, attr->str(), line);
            // The default fills in undefined results only. An attribute that exists but is none or
            // empty is kept.
            if (mapped.isUndefined() && fallback) mapped = *fallback;
            out.push_back(std::move(mapped));
        }
        return Value(std::move(out));
    }
    if (args.positional.empty() || !args.positional[0].isString()) fail(line, "map needs a filter name or attribute");
    // The arguments after the filter name go to that filter: map("replace", "a", "b") calls
    // replace with "a" and "b" on each item.
    Arguments rest;
    rest.positional.assign(args.positional.begin() + 1, args.positional.end());
    rest.keyword = args.keyword;
    for (const Value& item : iterate(v, line))
        out.push_back(c.applyFilter(args.positional[0].asString(), item, rest, line));
    return Value(std::move(out));
}

// Four filters in one. The names ending in "attr" test an attribute of each item instead of the
// item, and the "reject" ones keep what doesn't match. The result holds the whole items in either
// case.
Value selectOrReject(const FilterCall& c) {
    const Value& v = c.input;
    const Arguments& args = c.args;
    const int line = c.line;
    const std::string& name = c.name;
    const bool byAttribute = name == "selectattr" || name == "rejectattr";
    const bool keepMatches = name == "select" || name == "selectattr";
    // Counts the positional arguments used so far. For selectattr("role", "equalto", "user") the
    // attribute is "role", the test is "equalto", and "user" remains as the argument of the test.
    std::size_t next = 0;
    std::string attr;
    if (byAttribute) {
        if (args.positional.empty()) fail(line, name + " needs an attribute");
        attr = args.positional[next++].str();
    }
    std::string test;
    if (next < args.positional.size()) test = args.positional[next++].str();
    Arguments testArgs;
    testArgs.positional.assign(
        args.positional.begin() + static_cast<std::ptrdiff_t>(std::min(next, args.positional.size())),
        args.positional.end());
    List out;
    for (const Value& item : iterate(v, line)) {
        const Value subject = byAttribute ? c.attribute(item, attr, line) : item;
        // Without a test name the truth of the subject decides, so select() drops empty and false
        // values.
        const bool matches = test.empty() ? subject.truthy() : c.applyTest(test, subject, testArgs, line);
        if (matches == keepMatches) out.push_back(item);
    }
    return Value(std::move(out));
}

// Puts padding before each line but the first, unless first is set. Empty lines stay bare unless
// blank is set: "a\n\nb" with width 2 becomes "a\n\n  b".
Value indent(const FilterCall& c) {
    const Value& v = c.input;
    const Arguments& args = c.args;
    const Value& width = argOr(args, 0, "width", Value(4));
    const bool first = argOr(args, 1, "first", Value(false)).truthy();
    const bool blank = argOr(args, 2, "blank", Value(false)).truthy();
    // The width can be a string, which is then used as the padding itself. Computing its size as a
    // double lets it be checked before the padding is allocated.
    const double padBytes = width.isString() ? static_cast<double>(width.asString().size())
                                             : std::max<double>(0, static_cast<double>(width.asInteger()));
    requireStringSize(padBytes);
    const std::string pad = width.isString() ? width.asString() : std::string(static_cast<std::size_t>(padBytes), ' ');
    // As Jinja does: a newline is appended first, so a trailing newline survives as an empty line.
    const std::vector<std::string> lines = strings::splitLines(stringOf(v) + "\n");
    // An upper bound for the result: the text plus padding for every line and one extra. It is
    // checked before out grows.
    requireStringSize(static_cast<double>(stringOf(v).size()) +
                      static_cast<double>(lines.size() + 1) * static_cast<double>(pad.size()));
    std::string out = first ? pad : std::string();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += '\n';
            if (blank || !lines[i].empty()) out += pad;
        }
        out += lines[i];
    }
    return Value(std::move(out));
}

Value wordcount(const FilterCall& c) {
    const Value& v = c.input;
    return Value(static_cast<std::int64_t>(strings::split(stringOf(v), nullptr, -1).size()));
}

Value attr(const FilterCall& c) {
    const Value& v = c.input;
    const Arguments& args = c.args;
    const int line = c.line;
    return c.attribute(v, stringArg(args, 0, "name", "", line), line);
}

Value formatted(const FilterCall& c) {
    const Value& v = c.input;
    const Arguments& args = c.args;
    const int line = c.line;
    try {
        // The filter form of %: the input is the pattern and the positional arguments fill it, so
        // "%s-%s" | format(1, 2) gives "1-2".
        return Value(strings::percentFormat(stringOf(v), args.positional));
    } catch (const TemplateError& e) {
        fail(line, e.what());
    }
}

using Filter = Value (*)(const FilterCall&);

// Maps filter names to functions and is built once, on first use. Aliases share a function, and
// where the behaviour depends on the name, as for first and last, the function reads it from the
// call. A new filter needs an entry here to be reachable.
const std::unordered_map<std::string, Filter>& filters() {
    static const std::unordered_map<std::string, Filter> table = {
        {"trim", trim},
        {"length", length},
        {"count", length},
        {"tojson", tojson},
        {"upper", upper},
        {"lower", lower},
        {"capitalize", capitalize},
        {"title", title},
        {"default", defaultValue},
        {"d", defaultValue},
        {"first", firstOrLast},
        {"last", firstOrLast},
        {"join", join},
        {"list", toList},
        {"string", toString},
        {"safe", safeOrEscape},
        {"forceescape", safeOrEscape},
        {"escape", safeOrEscape},
        {"e", safeOrEscape},
        {"int", toInt},
        {"float", toFloat},
        {"abs", absolute},
        {"round", rounded},
        {"replace", replaced},
        {"reverse", reversed},
        {"unique", uniqueItems},
        {"sort", sorted},
        {"dictsort", sorted},
        {"items", items},
        {"sum", sum},
        {"min", minOrMax},
        {"max", minOrMax},
        {"map", mapped},
        {"select", selectOrReject},
        {"reject", selectOrReject},
        {"selectattr", selectOrReject},
        {"rejectattr", selectOrReject},
        {"indent", indent},
        {"wordcount", wordcount},
        {"attr", attr},
        {"format", formatted},
    };
    return table;
}

}  // namespace

// Looks up the filter and runs it with references to this interpreter and the arguments. Both the
// filter syntax and map end up here, so an unknown name gives the same error in either case.
Value Interpreter::applyFilter(const std::string& name, const Value& v, const Arguments& args, int line) {
    const auto found = filters().find(name);
    if (found == filters().end()) fail(line, "no filter named '" + name + "'");
    return found->second(FilterCall{*this, name, v, args, line});
}

}  // namespace quorvel::lm::jinja
