#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::lm::jinja {

class Value;
using List = std::vector<Value>;

// What one template may build (the rendered output has the same cap on bytes): a chat template comes
// from whoever published the model, and must not be able to take the machine's memory or stack.
inline constexpr std::size_t kMaxStringBytes = 64u << 20;
inline constexpr std::size_t kMaxListItems = 1'000'000;
inline constexpr int kMaxNesting = 256;
// Throw TemplateError when a value of that size would pass the caps.
void requireStringSize(double bytes);
void requireListSize(double items);

// Keys keep their insertion order, as Python dicts do (it shows in tojson and items()).
struct Dict {
    std::vector<std::pair<std::string, Value>> entries;

    const Value* find(std::string_view key) const;
    void set(std::string key, Value value);
};

// namespace(): the one mutable object a template can assign attributes to.
struct Namespace {
    Dict attributes;
};

struct Arguments {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> keyword;

    // The argument at `index`, else the keyword `name`, else none.
    const Value* get(std::size_t index, std::string_view name) const;
};

class Interpreter;
struct Callable {
    std::string name;
    std::function<Value(Interpreter&, const Arguments&)> call;
};

struct Undefined {
    std::string name;  // what was looked up, for error messages
};
struct None {};

class Value {
public:
    using Storage =
        std::variant<Undefined, None, bool, std::int64_t, double, std::string, std::shared_ptr<const List>,
                     std::shared_ptr<const Dict>, std::shared_ptr<Namespace>, std::shared_ptr<const Callable>>;

    Value() : storage_(Undefined{}) {}
    Value(None) : storage_(None{}) {}
    Value(bool b) : storage_(b) {}
    Value(int i) : storage_(static_cast<std::int64_t>(i)) {}
    Value(std::int64_t i) : storage_(i) {}
    Value(double d) : storage_(d) {}
    Value(std::string s) {
        requireStringSize(static_cast<double>(s.size()));
        storage_ = std::move(s);
    }
    Value(const char* s) : storage_(std::string(s)) {}
    Value(List list);
    Value(Dict dict);
    Value(std::shared_ptr<Namespace> ns) : storage_(std::move(ns)), holdsNamespace_(true) {}
    Value(Callable callable) : storage_(std::make_shared<const Callable>(std::move(callable))) {}
    static Value undefined(std::string name) {
        Value v;
        v.storage_ = Undefined{std::move(name)};
        return v;
    }
    static Value tuple(List items) {
        Value v(std::move(items));
        v.tuple_ = true;
        return v;
    }
    static Value fromJSON(const nlohmann::ordered_json& json);

    bool isUndefined() const { return std::holds_alternative<Undefined>(storage_); }
    bool isNone() const { return std::holds_alternative<None>(storage_); }
    bool isBool() const { return std::holds_alternative<bool>(storage_); }
    bool isInteger() const { return std::holds_alternative<std::int64_t>(storage_); }
    bool isFloat() const { return std::holds_alternative<double>(storage_); }
    bool isNumber() const { return isInteger() || isFloat() || isBool(); }
    bool isString() const { return std::holds_alternative<std::string>(storage_); }
    bool isList() const { return std::holds_alternative<std::shared_ptr<const List>>(storage_); }
    bool isTuple() const { return tuple_; }  // a list that prints as (a, b)
    bool isDict() const { return std::holds_alternative<std::shared_ptr<const Dict>>(storage_); }
    bool isNamespace() const { return std::holds_alternative<std::shared_ptr<Namespace>>(storage_); }
    bool isCallable() const { return std::holds_alternative<std::shared_ptr<const Callable>>(storage_); }

    // Each throws TemplateError when the value is of another type (an undefined name included).
    bool asBool() const { return held<bool>("a bool"); }
    std::int64_t asInteger() const;  // bools count as 0 and 1; floats are truncated
    double asNumber() const;
    const std::string& asString() const { return held<std::string>("a string"); }
    const List& asList() const { return *held<std::shared_ptr<const List>>("a list"); }
    const Dict& asDict() const { return *held<std::shared_ptr<const Dict>>("a dict"); }
    Namespace& asNamespace() const { return *held<std::shared_ptr<Namespace>>("a namespace"); }
    const Callable& asCallable() const { return *held<std::shared_ptr<const Callable>>("a function"); }
    const std::string& undefinedName() const { return held<Undefined>("an undefined name").name; }

    // Python truthiness.
    bool truthy() const;
    // str(value): what {{ value }} prints (undefined prints nothing).
    std::string str() const;
    // repr(value), used inside printed lists and dicts.
    std::string repr() const;
    // json.dumps with ensure_ascii off; indent < 0 means on one line.
    std::string toJSON(int indent, bool sortKeys) const;
    std::string typeName() const;
    // A namespace stored into a namespace could come to hold itself, and then never be freed.
    bool holdsNamespace() const { return holdsNamespace_; }

    bool operator==(const Value& other) const;

private:
    template <class T>
    const T& held(const char* wanted) const {
        if (const T* v = std::get_if<T>(&storage_)) return *v;
        wrongType(wanted);
    }
    [[noreturn]] void wrongType(const char* wanted) const;

    Storage storage_;
    bool tuple_ = false;
    int nesting_ = 0;              // lists and dicts inside one another, this one included
    bool holdsNamespace_ = false;  // is one, or has one inside
};

std::string formatFloat(double d);  // Python's repr of a float

}  // namespace quorvel::lm::jinja
