#pragma once

#include "lm/template/JinjaValue.h"

#include <string>
#include <vector>

namespace quorvel::lm::jinja::strings {

// Python str semantics over UTF-8: indexes, lengths and strip sets count code points.
std::vector<std::string> codePoints(const std::string& s);
std::string lower(const std::string& s);
std::string upper(const std::string& s);
std::string capitalize(const std::string& s);
std::string title(const std::string& s);        // the Jinja filter's word rule
std::string titleMethod(const std::string& s);  // str.title(): a cased letter after an uncased one
// chars == nullptr strips Python white space.
std::string strip(const std::string& s, const std::string* chars, bool left, bool right);
std::string replace(const std::string& s, const std::string& old, const std::string& replacement, std::int64_t count);
// separator == nullptr splits on runs of white space.
std::vector<std::string> split(const std::string& s, const std::string* separator, std::int64_t maxSplit);
std::vector<std::string> rsplit(const std::string& s, const std::string* separator, std::int64_t maxSplit);
std::vector<std::string> splitLines(const std::string& s);

// Python's "format % arguments" with the conversions s, r, d, i, f, F, x, X, c and %%,
// flags "-0+ ", a width and a precision.
std::string percentFormat(const std::string& format, const List& arguments, bool unusedIsFine = false);

// A method of a str or dict value bound to it (startswith, split, items, get, ...), or undefined.
Value boundMethod(const Value& target, const std::string& name);

}  // namespace quorvel::lm::jinja::strings
