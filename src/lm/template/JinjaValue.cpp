/*
 * Implements the value type that templates compute with: building it from JSON, converting it,
 * testing its truth, comparing it and printing it in Python's notation or as JSON. Values built
 * from a List or Dict sit behind shared pointers to const data, and their constructors record
 * nesting depth and refuse oversized or too deeply nested input, which lets the recursive printers
 * and the comparison run without depth checks of their own. A namespace is the exception, since it
 * can contain itself, so repr and equality don't descend into one and the JSON writer counts its
 * own depth. Failures are reported as TemplateError.
 */
#include "lm/template/JinjaValue.h"

#include "lm/template/ChatTemplate.h"
#include "lm/tokenizer/Utf8.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace quorvel::lm::jinja {

// A linear scan in insertion order. The pointer refers into entries, so it must not be kept across
// a set() that may append.
const Value* Dict::find(std::string_view key) const {
    for (const auto& [k, v] : entries)
        if (k == key) return &v;
    return nullptr;
}

// Overwriting leaves the key at its old position, as in a Python dict: setting a in {a, b} keeps a
// first. This also keeps keys unique, which operator== relies on when it compares sizes.
void Dict::set(std::string key, Value value) {
    for (auto& [k, v] : entries)
        if (k == key) {
            v = std::move(value);
            return;
        }
    entries.emplace_back(std::move(key), std::move(value));
}

// The positional argument wins when both forms are present. A null result means the caller gave
// neither, which differs from passing None.
const Value* Arguments::get(std::size_t index, std::string_view name) const {
    if (index < positional.size()) return &positional[index];
    for (const auto& [k, v] : keyword)
        if (k == name) return &v;
    return nullptr;
}

Value Value::fromJSON(const nlohmann::ordered_json& json) {
    switch (json.type()) {
    case nlohmann::ordered_json::value_t::null: return Value(None{});
    case nlohmann::ordered_json::value_t::boolean: return Value(json.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer: return Value(json.get<std::int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned:
        return Value(static_cast<std::int64_t>(json.get<std::uint64_t>()));
    case nlohmann::ordered_json::value_t::number_float: return Value(json.get<double>());
    case nlohmann::ordered_json::value_t::string: return Value(json.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
        List list;
        list.reserve(json.size());
        for (const auto& item : json) list.push_back(fromJSON(item));
        return Value(std::move(list));
    }
    case nlohmann::ordered_json::value_t::object: {
        Dict dict;
        // Appending directly skips the duplicate search of set(); an ordered_json object already
        // holds each key once and keeps its insertion order.
        for (const auto& [key, item] : json.items()) dict.entries.emplace_back(key, fromJSON(item));
        return Value(std::move(dict));
    }
    // Binary and discarded JSON values have no template counterpart and become None.
    default: return Value(None{});
    }
}

std::int64_t Value::asInteger() const {
    if (isBool()) return asBool() ? 1 : 0;
    if (isFloat()) {
        // Beyond this range (or NaN) the conversion is undefined.
        const double d = std::get<double>(storage_);
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // refused too. The lower bound -2^63 is exactly representable and allowed; 2^63 is one
        // past the largest int64 and is not.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
            throw TemplateError("cannot convert float " + formatFloat(d) + " to integer");
        // The cast drops the fraction toward zero, as Python's int() does: -2.7 gives -2.
        return static_cast<std::int64_t>(d);
    }
    return held<std::int64_t>("an integer");
}

double Value::asNumber() const {
    if (isFloat()) return std::get<double>(storage_);
    if (isBool()) return asBool() ? 1.0 : 0.0;
    return static_cast<double>(held<std::int64_t>("a number"));
}

// An undefined value is reported by the name it was looked up under, which tells a template author
// more than a type mismatch would.
void Value::wrongType(const char* wanted) const {
    if (isUndefined()) throw TemplateError("'" + undefinedName() + "' is undefined");
    throw TemplateError("expected " + std::string(wanted) + ", got '" + typeName() + "'");
}

// Follows Python's truth rules: zero and empty strings, lists and dicts are false. NaN is true
// because it compares unequal to 0.0, and namespaces and callables are true even when they hold
// nothing.
bool Value::truthy() const {
    return std::visit(
        [](const auto& v) -> bool {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Undefined> || std::is_same_v<T, None>) return false;
            else if constexpr (std::is_same_v<T, bool>) return v;
            else if constexpr (std::is_same_v<T, std::int64_t>) return v != 0;
            else if constexpr (std::is_same_v<T, double>) return v != 0.0;
            else if constexpr (std::is_same_v<T, std::string>) return !v.empty();
            else if constexpr (std::is_same_v<T, std::shared_ptr<const List>>) return !v->empty();
            else if constexpr (std::is_same_v<T, std::shared_ptr<const Dict>>) return !v->entries.empty();
            else return true;
        },
        storage_);
}

// Gives the text of Python's repr(float). The shortest round-trip digits come from to_chars in
// scientific form, and the rest only decides where the point goes.
std::string formatFloat(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // Zero is handled apart so that the sign of -0.0 survives.
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
    std::string sci(buffer, result.ptr);
    // sci is "[-]d[.ddd]e[+-]XX": shortest digits that round-trip.
    const bool negative = sci.front() == '-';
    if (negative) sci.erase(0, 1);
    const auto e = sci.find('e');
    std::string digits = sci.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    // stoi accepts the explicit sign, so "+03" reads as 3 and "-07" as -7.
    const int exponent = std::stoi(sci.substr(e + 1));
    std::string out = negative ? "-" : "";
    // Python uses plain notation for exponents from -4 to 15 and scientific notation outside that
    // range.
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            // 0.00012 has digits "12" and exponent -4, so three zeros follow the point.
            out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
            // All digits lie left of the point: 1500 has digits "15" and exponent 3, so two zeros
            // are added, giving "1500.0". The ".0" keeps the result recognisable as a float.
            out += digits + std::string(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0') + ".0";
        } else {
            // The point falls inside the digits: 3.25 has digits "325" and exponent 0, so it
            // splits after the first one.
            out += digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
                   digits.substr(static_cast<std::size_t>(exponent) + 1);
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp[16];
    // At least two exponent digits, as in Python: 1.5e-7 prints as "1.5e-07" and 1e16 as "1e+16".
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp;
}

namespace {

// str.isprintable(): letters, marks, numbers, punctuation, symbols and the plain space.
bool isPrintable(char32_t c) {
    // Must come before the switch, because the plain space is itself a U_SPACE_SEPARATOR. Other
    // spaces are refused there, so U+00A0 is written as \xa0 by reprString.
    if (c == ' ') return true;
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return false;
    default: return true;
    }
}

std::string reprString(const std::string& s) {
    // Python prefers single quotes and switches to double ones only if that avoids escaping: it's
    // becomes "it's", but text holding both kinds stays in single quotes with \' inside.
    const bool useDouble = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
    const char32_t quote = useDouble ? '"' : '\'';
    std::string out(1, static_cast<char>(quote));
    for (char32_t c : utf8::decode(s)) {
        if (c == quote || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (!isPrintable(c)) {
            char hex[16];
            if (c < 0x100) std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(c));
            else if (c < 0x10000) std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(c));
            else std::snprintf(hex, sizeof hex, "\\U%08x", static_cast<unsigned>(c));
            out += hex;
        } else utf8::append(out, c);
    }
    out += static_cast<char>(quote);
    return out;
}

void appendJSONString(std::string& out, const std::string& s) {
    out += '"';
    for (char c : s) {
        // char may be signed, so without the cast UTF-8 bytes from 0x80 up would be negative and
        // pass the control character test below. As it is, they are copied unchanged.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (u < 0x20) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\u%04x", u);
                out += hex;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// Appends v to out, with depth counting the enclosing containers; it drives both the indentation
// and the nesting limit.
void appendJSON(std::string& out, const Value& v, int indent, bool sortKeys, int depth) {
    // A namespace can hold itself; lists and dicts are bounded when they are made.
    if (depth > kMaxNesting) throw TemplateError("the value nests too deeply for tojson");
    // Runs on entry for each value, so a huge result is stopped while it is still growing.
    requireStringSize(static_cast<double>(out.size()));
    const auto newline = [&](int level) {
        // A negative indent means one-line output. An indent of 0 still breaks lines, only without
        // leading spaces.
        if (indent < 0) return;
        // Computed as a double so that a large indent times the level can't overflow before the
        // size check sees it.
        const double width = static_cast<double>(indent) * level;
        requireStringSize(static_cast<double>(out.size()) + width);
        out += '\n';
        out.append(static_cast<std::size_t>(width), ' ');
    };
    // With line breaks the space after the comma is dropped, as Python's json.dumps does, to avoid
    // trailing blanks.
    const char* itemSeparator = indent < 0 ? ", " : ",";
    if (v.isNone()) out += "null";
    else if (v.isBool()) out += v.asBool() ? "true" : "false";
    else if (v.isInteger()) out += std::to_string(v.asInteger());
    else if (v.isFloat()) {
        const double d = v.asNumber();
        // formatFloat would write nan and inf; these are the spellings json.dumps uses.
        out += std::isnan(d) ? "NaN" : std::isinf(d) ? (d < 0 ? "-Infinity" : "Infinity") : formatFloat(d);
    } else if (v.isString()) appendJSONString(out, v.asString());
    else if (v.isList()) {
        const auto& list = v.asList();
        if (list.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i) out += itemSeparator;
            newline(depth + 1);
            appendJSON(out, list[i], indent, sortKeys, depth + 1);
        }
        newline(depth);
        out += ']';
    } else if (v.isDict() || v.isNamespace()) {
        const auto& dict = v.isDict() ? v.asDict() : v.asNamespace().attributes;
        if (dict.entries.empty()) {
            out += "{}";
            return;
        }
        // Sorting pointers leaves the shared, const dict untouched and copies no values. Keys
        // compare bytewise, which for UTF-8 equals code point order.
        std::vector<const std::pair<std::string, Value>*> entries;
        for (const auto& entry : dict.entries) entries.push_back(&entry);
        if (sortKeys) std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
        out += '{';
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i) out += itemSeparator;
            newline(depth + 1);
            appendJSONString(out, entries[i]->first);
            out += ": ";
            appendJSON(out, entries[i]->second, indent, sortKeys, depth + 1);
        }
        newline(depth);
        out += '}';
    } else {
        // Undefined values and callables end up here.
        throw TemplateError("Object of type " + v.typeName() + " is not JSON serializable");
    }
}

}  // namespace

// Takes a double so that callers can pass a computed size that might overflow an integer type.
void requireStringSize(double bytes) {
    if (bytes > static_cast<double>(kMaxStringBytes))
        throw TemplateError("the template builds a string that is too large");
}

void requireListSize(double items) {
    if (items > static_cast<double>(kMaxListItems)) throw TemplateError("the template builds a list that is too large");
}

// Printing, comparing and freeing a value recurse once per level.
Value::Value(List list) {
    // The checks and the scan must precede the std::move below, which empties list.
    requireListSize(static_cast<double>(list.size()));
    for (const Value& item : list) {
        nesting_ = std::max(nesting_, item.nesting_);
        holdsNamespace_ = holdsNamespace_ || item.holdsNamespace_;
    }
    // A container is one level deeper than its deepest item: if that item has nesting 3, this
    // becomes 4.
    if (++nesting_ > kMaxNesting) throw TemplateError("the template nests lists too deeply");
    storage_ = std::make_shared<const List>(std::move(list));
}

Value::Value(Dict dict) {
    requireListSize(static_cast<double>(dict.entries.size()));
    for (const auto& entry : dict.entries) {
        nesting_ = std::max(nesting_, entry.second.nesting_);
        holdsNamespace_ = holdsNamespace_ || entry.second.holdsNamespace_;
    }
    if (++nesting_ > kMaxNesting) throw TemplateError("the template nests dicts too deeply");
    storage_ = std::make_shared<const Dict>(std::move(dict));
}

// Only a top-level string prints bare. Inside a list or dict it goes through repr and is quoted,
// so a prints as a but [a] as ['a'].
std::string Value::str() const {
    if (isUndefined()) return "";
    if (isString()) return asString();
    return repr();
}

std::string Value::repr() const {
    if (isUndefined()) return "Undefined";
    if (isNone()) return "None";
    if (isBool()) return asBool() ? "True" : "False";
    if (isInteger()) return std::to_string(asInteger());
    if (isFloat()) return formatFloat(asNumber());
    if (isString()) return reprString(asString());
    if (isList()) {
        std::string out = tuple_ ? "(" : "[";
        const auto& list = asList();
        for (std::size_t i = 0; i < list.size(); ++i) {
            out += (i ? ", " : "") + list[i].repr();
            // Checked after each item because items may share storage: a list holding the same
            // list twice, repeated over many levels, takes little memory but doubles its text at
            // each level.
            requireStringSize(static_cast<double>(out.size()));
        }
        // A one-item tuple needs the trailing comma, as in (1,), to differ from a parenthesised
        // value.
        if (tuple_) return out + (list.size() == 1 ? ",)" : ")");
        return out + "]";
    }
    if (isDict()) {
        std::string out = "{";
        bool first = true;
        for (const auto& [k, v] : asDict().entries) {
            out += (first ? "" : ", ") + reprString(k) + ": " + v.repr();
            requireStringSize(static_cast<double>(out.size()));
            first = false;
        }
        return out + "}";
    }
    // The attributes are left out, so a namespace that holds itself can't cause endless recursion
    // here.
    if (isNamespace()) return "<Namespace>";
    return "<function " + asCallable().name + ">";
}

std::string Value::toJSON(int indent, bool sortKeys) const {
    std::string out;
    appendJSON(out, *this, indent, sortKeys, 0);
    return out;
}

std::string Value::typeName() const {
    if (isUndefined()) return "Undefined";
    if (isNone()) return "NoneType";
    if (isBool()) return "bool";
    if (isInteger()) return "int";
    if (isFloat()) return "float";
    if (isString()) return "str";
    // Tuples share the list storage and are reported as "list" too.
    if (isList()) return "list";
    if (isDict()) return "dict";
    if (isNamespace()) return "Namespace";
    return "function";
}

bool Value::operator==(const Value& other) const {
    if (isNumber() && other.isNumber()) {
        // Mixed numbers compare as doubles, so 1 equals 1.0. Two integers are kept out of this
        // path because doubles can't tell neighbouring values beyond 2^53 apart.
        if (isFloat() || other.isFloat()) return asNumber() == other.asNumber();
        return asInteger() == other.asInteger();
    }
    // Past the numbers, different kinds are unequal, and a tuple never equals a list with the same
    // items.
    if (storage_.index() != other.storage_.index() || tuple_ != other.tuple_) return false;
    if (isUndefined() || isNone()) return true;
    if (isString()) return asString() == other.asString();
    if (isList()) return asList() == other.asList();
    if (isDict()) {
        const auto& a = asDict().entries;
        const auto& b = other.asDict();
        // With equal sizes and unique keys, finding each key of a in b is enough. Order doesn't
        // matter: {x: 1, y: 2} equals {y: 2, x: 1}.
        if (a.size() != b.entries.size()) return false;
        for (const auto& [k, v] : a) {
            const Value* w = b.find(k);
            if (!w || !(*w == v)) return false;
        }
        return true;
    }
    // Namespaces and callables compare by identity, which also keeps a self-containing namespace
    // from recursing.
    if (isNamespace()) return &asNamespace() == &other.asNamespace();
    return &asCallable() == &other.asCallable();
}

}  // namespace quorvel::lm::jinja
