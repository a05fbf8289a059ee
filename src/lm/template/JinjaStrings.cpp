/*
 * Provides the Python-style methods of template strings and dictionaries, along with the plain
 * string functions behind them; the parser uses splitLines as well. boundMethod chooses by the
 * type of the target and returns a Callable, which does its work only when it is called, after
 * small helpers have checked and unpacked the arguments. Strings are UTF-8 bytes: substring
 * searches run on the bytes, while positions, widths and sets of characters go by code points.
 * Unsuitable arguments throw TemplateError, whereas an unknown method name gives an undefined
 * value.
 */
#include "lm/template/JinjaStrings.h"

#include "lm/template/ChatTemplate.h"
#include "lm/tokenizer/Utf8.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace quorvel::lm::jinja::strings {

namespace {

// The characters for which Python's str.isspace() holds, which include the separators 0x1C to 0x1F
// and the no-break space 0xA0.
bool isPythonSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Works byte by byte and so handles ASCII only. Other input gives an empty string, so callers must
// test isAscii first.
template <typename Map>
std::string mapCase(const std::string& s, Map map) {
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out = s;
        for (char& c : out) c = map(c);
        return out;
    }
    return {};
}

// The root locale keeps the result independent of the machine's language settings, under which a
// Turkish 'i' would map differently. The mapping may change the length: "ß" in upper case is "SS".
std::string icuCase(const std::string& s, bool toUpper) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(s);
    if (toUpper) text.toUpper(icu::Locale::getRoot());
    else text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool isAscii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// Splits without changing a byte, so joining the pieces gives s again.
std::vector<std::string> codePoints(const std::string& s) {
    std::vector<std::string> out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        // At least one byte is taken even if validSequenceAt reports 0, which keeps the loop
        // moving and turns such a byte into a piece of its own.
        const std::size_t n = std::max<std::size_t>(1, utf8::validSequenceAt(s, pos));
        out.push_back(s.substr(pos, n));
        pos += n;
    }
    return out;
}

std::string lower(const std::string& s) {
    // ASCII text takes the short way through mapCase, with no conversion to UTF-16 and back.
    if (isAscii(s)) return mapCase(s, [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
    return icuCase(s, false);
}

std::string upper(const std::string& s) {
    if (isAscii(s)) return mapCase(s, [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
    return icuCase(s, true);
}

std::string capitalize(const std::string& s) {
    // Keeps cps[0] below from reading an empty vector.
    if (s.empty()) return s;
    const auto cps = utf8::decode(s);
    std::string out;
    utf8::append(out, static_cast<char32_t>(u_totitle(static_cast<UChar32>(cps[0]))));
    std::string rest;
    for (std::size_t i = 1; i < cps.size(); ++i) utf8::append(rest, cps[i]);
    // The rest is lowered as one string, so "hELLO wORLD" becomes "Hello world".
    return out + lower(rest);
}

std::string title(const std::string& s) {
    // Words begin after '-', white space or an opening bracket, as in Jinja's filter.
    std::string out;
    // True at the start and after a separator, so a run of separators still leaves the next
    // character capitalised. An apostrophe is no separator here: "it's" becomes "It's".
    bool wordStart = true;
    for (const auto& cp : codePoints(s)) {
        const char c = cp.size() == 1 ? cp[0] : 'x';
        const bool separator = cp.size() == 1 && (c == '-' || c == '(' || c == '{' || c == '[' || c == '<' ||
                                                  isPythonSpace(static_cast<unsigned char>(c)));
        if (separator) {
            out += cp;
            wordStart = true;
            continue;
        }
        out += wordStart ? upper(cp) : lower(cp);
        wordStart = false;
    }
    return out;
}

// Python's str.title(), where a word begins after whatever is not a cased letter. Unlike title(),
// it turns "it's" into "It'S", because the apostrophe resets previousCased.
std::string titleMethod(const std::string& s) {
    std::string out;
    bool previousCased = false;
    for (char32_t c : utf8::decode(s)) {
        const auto u = static_cast<UChar32>(c);
        const bool cased = u_isUUppercase(u) || u_isULowercase(u) || u_istitle(u);
        if (cased) {
            std::string one;
            utf8::append(one, c);
            if (previousCased) out += lower(one);
            else utf8::append(out, static_cast<char32_t>(u_totitle(u)));
        } else {
            utf8::append(out, c);
        }
        previousCased = cased;
    }
    return out;
}

// chars is a set of characters, not a prefix or suffix: stripping "xy" from "xxabyx" leaves "ab".
// A null pointer means white space, while an empty string strips nothing.
std::string strip(const std::string& s, const std::string* chars, bool left, bool right) {
    const auto cps = utf8::decode(s);
    std::vector<char32_t> set;
    if (chars) set = utf8::decode(*chars);
    auto stripped = [&](char32_t c) {
        return chars ? std::find(set.begin(), set.end(), c) != set.end() : isPythonSpace(c);
    };
    std::size_t begin = 0, end = cps.size();
    if (left)
        while (begin < end && stripped(cps[begin])) ++begin;
    // Stops at begin, so a string made up only of stripped characters ends as an empty range and
    // not a reversed one.
    if (right)
        while (end > begin && stripped(cps[end - 1])) --end;
    // With nothing to strip, the original bytes are returned without being encoded again.
    if (begin == 0 && end == cps.size()) return s;
    return utf8::encode(std::vector<char32_t>(cps.begin() + static_cast<std::ptrdiff_t>(begin),
                                              cps.begin() + static_cast<std::ptrdiff_t>(end)));
}

std::string replace(const std::string& s, const std::string& old, const std::string& replacement, std::int64_t count) {
    std::string out;
    // Handled apart because an empty needle matches everywhere and would not move the search below
    // forward.
    if (old.empty()) {
        // Python inserts the replacement between characters (and at both ends).
        const auto cps = codePoints(s);
        std::int64_t done = 0;
        for (const auto& cp : cps) {
            // A negative count means no limit. For "abc" and "-" the result is "-a-b-c-", and with
            // a count of 2 it is "-a-bc".
            if (count < 0 || done < count) {
                out += replacement;
                ++done;
            }
            out += cp;
            requireStringSize(static_cast<double>(out.size()));
        }
        // The place after the last character counts as a match too, so an empty s still gives one
        // replacement.
        if (count < 0 || done < count) out += replacement;
        return out;
    }
    std::size_t pos = 0;
    std::int64_t done = 0;
    while (count < 0 || done < count) {
        const auto found = s.find(old, pos);
        if (found == std::string::npos) break;
        out.append(s, pos, found - pos);
        out += replacement;
        // The growing size is checked on each round, while the result is being built, and not only
        // once it is complete.
        requireStringSize(static_cast<double>(out.size()));
        // The search goes on behind the match in s, so inserted text is not searched again:
        // replacing "a" with "aa" in "aa" gives "aaaa".
        pos = found + old.size();
        ++done;
    }
    out.append(s, pos, std::string::npos);
    return out;
}

std::vector<std::string> split(const std::string& s, const std::string* separator, std::int64_t maxSplit) {
    std::vector<std::string> out;
    // With a separator, empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty s gives
    // one empty piece.
    if (separator) {
        if (separator->empty()) throw TemplateError("empty separator");
        std::size_t pos = 0;
        // out.size() equals the number of splits made so far. "a,b,c" with a limit of 1 gives "a"
        // and "b,c".
        while (maxSplit < 0 || static_cast<std::int64_t>(out.size()) < maxSplit) {
            const auto found = s.find(*separator, pos);
            if (found == std::string::npos) break;
            out.push_back(s.substr(pos, found - pos));
            pos = found + separator->size();
        }
        out.push_back(s.substr(pos));
        return out;
    }
    // Without a separator, runs of white space divide the words and no empty pieces arise, so a
    // blank string gives an empty list.
    const auto cps = utf8::decode(s);
    std::size_t i = 0;
    while (i < cps.size()) {
        while (i < cps.size() && isPythonSpace(cps[i])) ++i;
        if (i >= cps.size()) break;
        // Once the limit is reached, the remainder is taken whole, with its trailing white space:
        // " a b c " with a limit of 1 gives "a" and "b c ".
        if (maxSplit >= 0 && static_cast<std::int64_t>(out.size()) >= maxSplit) {
            out.push_back(utf8::encode(std::vector<char32_t>(cps.begin() + static_cast<std::ptrdiff_t>(i), cps.end())));
            return out;
        }
        const std::size_t start = i;
        while (i < cps.size() && !isPythonSpace(cps[i])) ++i;
        out.push_back(utf8::encode(std::vector<char32_t>(cps.begin() + static_cast<std::ptrdiff_t>(start),
                                                         cps.begin() + static_cast<std::ptrdiff_t>(i))));
    }
    return out;
}

std::vector<std::string> rsplit(const std::string& s, const std::string* separator, std::int64_t maxSplit) {
    // After this line maxSplit is zero or more, so the loops below can compare against it
    // directly.
    if (maxSplit < 0) return split(s, separator, maxSplit);
    std::vector<std::string> out;
    if (separator) {
        if (separator->empty()) throw TemplateError("empty separator");
        std::size_t end = s.size();
        while (static_cast<std::int64_t>(out.size()) < maxSplit) {
            // Without this test the subtraction in the next line would wrap around, since sizes
            // are unsigned.
            if (end < separator->size()) break;
            // The start position is chosen so that a match ends no later than end and cannot
            // overlap the piece already taken.
            const auto found = s.rfind(*separator, end - separator->size());
            if (found == std::string::npos) break;
            out.push_back(s.substr(found + separator->size(), end - found - separator->size()));
            end = found;
        }
        out.push_back(s.substr(0, end));
        // Pieces were collected from the right. "a,b,c" with a limit of 1 yields "c", then "a,b",
        // and is returned as "a,b" and "c".
        std::reverse(out.begin(), out.end());
        return out;
    }
    const auto cps = utf8::decode(s);
    std::size_t i = cps.size();
    while (i > 0) {
        while (i > 0 && isPythonSpace(cps[i - 1])) --i;
        if (i == 0) break;
        // The mirror image of split: the remainder keeps its leading white space, so " a b c "
        // with a limit of 1 gives " a b" and "c".
        if (static_cast<std::int64_t>(out.size()) >= maxSplit) {
            out.push_back(
                utf8::encode(std::vector<char32_t>(cps.begin(), cps.begin() + static_cast<std::ptrdiff_t>(i))));
            break;
        }
        const std::size_t end = i;
        while (i > 0 && !isPythonSpace(cps[i - 1])) --i;
        out.push_back(utf8::encode(std::vector<char32_t>(cps.begin() + static_cast<std::ptrdiff_t>(i),
                                                         cps.begin() + static_cast<std::ptrdiff_t>(end))));
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// Breaks where Python's str.splitlines() does. Comparing bytes is enough, because in UTF-8 neither
// an ASCII byte nor a lead byte occurs inside another character.
std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0, i = 0;
    while (i < s.size()) {
        std::size_t breakLength = 0;
        const char c = s[i];
        // "\r\n" counts as one break; taken as two, it would add an empty line.
        if (c == '\r') breakLength = (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
        else if (c == '\n' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e') breakLength = 1;
        else if (s.compare(i, 2, "\xC2\x85") == 0) breakLength = 2;
        else if (s.compare(i, 3, "\xE2\x80\xA8") == 0 || s.compare(i, 3, "\xE2\x80\xA9") == 0) breakLength = 3;
        if (breakLength == 0) {
            ++i;
            continue;
        }
        out.push_back(s.substr(start, i - start));
        i += breakLength;
        start = i;
    }
    // Text after the last break is added only if there is some, so "a\n" gives one line, "a\n\n"
    // gives "a" and "", and an empty string gives none.
    if (start < s.size()) out.push_back(s.substr(start));
    return out;
}

// Python's % operator for strings. Arguments are used up in order, one for each directive except
// %%, and those left over are an error unless unusedIsFine is set.
std::string percentFormat(const std::string& format, const List& arguments, bool unusedIsFine) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        if (++i >= format.size()) throw TemplateError("incomplete format");
        if (format[i] == '%') {
            out += '%';
            continue;
        }
        std::string flags;
        while (i < format.size() && std::string_view("-0+ #").find(format[i]) != std::string_view::npos)
            flags += format[i++];
        // A precision of -1 stands for none given. A '.' without digits means 0, so "%.s" yields
        // no text.
        int width = 0, precision = -1;
        while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])))
            width = width * 10 + (format[i++] - '0');
        if (i < format.size() && format[i] == '.') {
            precision = 0;
            ++i;
            while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])))
                precision = precision * 10 + (format[i++] - '0');
        }
        if (i >= format.size()) throw TemplateError("incomplete format");
        if (width > 1000 || precision > 1000) throw TemplateError("format width is too large");
        const char conversion = format[i];
        if (next >= arguments.size()) throw TemplateError("not enough arguments for format string");
        // Taken before the conversion is examined, so a missing argument is reported ahead of an
        // unsupported character.
        const Value& arg = arguments[next++];
        std::string text;
        // Governs the steps after the switch: cutting to the precision is for text, filling with
        // zeros for numbers.
        bool numeric = true;
        switch (conversion) {
        case 's':
            text = arg.str();
            numeric = false;
            break;
        case 'r':
            text = arg.repr();
            numeric = false;
            break;
        case 'c':
            if (arg.isString()) text = arg.asString();
            else utf8::append(text, static_cast<char32_t>(arg.asInteger()));
            numeric = false;
            break;
        case 'd':
        case 'i':
        case 'x':
        case 'X':
        case 'f':
        case 'F': {
            if (!arg.isNumber())
                throw TemplateError(std::string("%") + conversion + " format: a real number is required, not " +
                                    arg.typeName());
            char buffer[1100];
            // Only the sign flag is passed to snprintf, with '+' taking precedence over a space.
            // Width, '-' and '0' are applied further down, in one place for all conversions.
            std::string directive = "%" + std::string(flags.find('+') != std::string::npos   ? "+"
                                                      : flags.find(' ') != std::string::npos ? " "
                                                                                             : "");
            if (conversion == 'f' || conversion == 'F')
                std::snprintf(buffer, sizeof buffer, (directive + ".*f").c_str(), precision < 0 ? 6 : precision,
                              arg.asNumber());
            else if (conversion == 'd' || conversion == 'i')
                std::snprintf(buffer, sizeof buffer, (directive + "lld").c_str(),
                              static_cast<long long>(std::trunc(arg.asNumber())));
            else
                std::snprintf(buffer, sizeof buffer, conversion == 'x' ? "%llx" : "%llX",
                              static_cast<unsigned long long>(arg.asInteger()));
            text = buffer;
            break;
        }
        default: throw TemplateError(std::string("unsupported format character '") + conversion + "'");
        }
        // Cuts by code points and not bytes, so "%.2s" turns "héllo" into "hé" and leaves no half
        // character.
        if (!numeric && precision >= 0) {
            const auto cps = codePoints(text);
            if (cps.size() > static_cast<std::size_t>(precision)) {
                text.clear();
                for (int k = 0; k < precision; ++k) text += cps[static_cast<std::size_t>(k)];
            }
        }
        // Width counts code points as well, so accented letters do not shorten the padding.
        const auto length = static_cast<int>(utf8::codePointCount(text));
        if (length < width) {
            const auto pad = static_cast<std::size_t>(width - length);
            // Tested first, so '-' wins over '0': "%-05d" with 42 gives "42" and three spaces.
            if (flags.find('-') != std::string::npos) text += std::string(pad, ' ');
            else if (numeric && flags.find('0') != std::string::npos) {
                // Zeros go between sign and digits: "%+05d" with 42 has the text "+42", needs two
                // more characters and becomes "+0042".
                const std::size_t signLength =
                    (!text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) ? 1 : 0;
                text.insert(signLength, std::string(pad, '0'));
            } else text.insert(0, std::string(pad, ' '));
        }
        out += text;
    }
    if (next < arguments.size() && !unusedIsFine)
        throw TemplateError("not all arguments converted during string formatting");
    return out;
}

namespace {

Value stringList(std::vector<std::string> parts) {
    List list;
    list.reserve(parts.size());
    for (auto& p : parts) list.emplace_back(std::move(p));
    return Value(std::move(list));
}

// None counts as left out, so split(none, 1) divides at white space. The pointer refers to the
// argument's own string and must not be kept beyond the call.
const std::string* optionalString(const Arguments& a, std::size_t index, std::string_view name) {
    const Value* v = a.get(index, name);
    if (!v || v->isNone()) return nullptr;
    if (!v->isString()) throw TemplateError("expected a string argument");
    return &v->asString();
}

// The fallback stands in for None as well as for a missing argument; the callers here pass -1,
// which means no limit.
std::int64_t optionalInteger(const Arguments& a, std::size_t index, std::string_view name, std::int64_t fallback) {
    const Value* v = a.get(index, name);
    if (!v || v->isNone()) return fallback;
    if (!v->isNumber()) throw TemplateError("expected an integer argument");
    return v->asInteger();
}

// Looks at positional arguments only, so one given by keyword counts as missing. The method name
// serves just for the message.
const std::string& requiredString(const Arguments& a, std::size_t index, const char* method) {
    if (index >= a.positional.size() || !a.positional[index].isString())
        throw TemplateError(std::string(method) + "() needs a string argument");
    return a.positional[index].asString();
}

// Accepts one string or a list of them and is true as soon as one fits. An empty candidate fits
// any string, while an empty list fits none.
bool affixTest(const std::string& s, const Arguments& a, bool prefix) {
    if (a.positional.empty())
        throw TemplateError(std::string(prefix ? "startswith" : "endswith") + "() needs an argument");
    std::vector<std::string> candidates;
    const Value& arg = a.positional[0];
    if (arg.isString()) candidates.push_back(arg.asString());
    else if (arg.isList())
        for (const Value& v : arg.asList()) {
            if (!v.isString()) throw TemplateError("expected strings");
            candidates.push_back(v.asString());
        }
    else
        throw TemplateError(std::string(prefix ? "startswith" : "endswith") +
                            "() needs a string or a tuple of strings");
    for (const auto& c : candidates) {
        // Also keeps s.size() - c.size() in the next line from wrapping around.
        if (c.size() > s.size()) continue;
        if (prefix ? s.compare(0, c.size(), c) == 0 : s.compare(s.size() - c.size(), c.size(), c) == 0) return true;
    }
    return false;
}

// Adapts a function of the arguments alone to the Callable signature by dropping the interpreter.
template <typename F>
Value method(const std::string& name, F f) {
    return Value(Callable{name, [f](Interpreter&, const Arguments& a) -> Value { return f(a); }});
}

// Looks the method up without running it. The lambdas capture s by value, so the Callable can be
// stored and called after the target string is gone.
Value stringMethod(const std::string& s, const std::string& name) {
    if (name == "startswith") return method(name, [s](const Arguments& a) { return Value(affixTest(s, a, true)); });
    if (name == "endswith") return method(name, [s](const Arguments& a) { return Value(affixTest(s, a, false)); });
    if (name == "strip" || name == "lstrip" || name == "rstrip") {
        // Each side is switched off only by the variant for the other side, so plain strip has
        // both on.
        const bool left = name != "rstrip", right = name != "lstrip";
        return method(name, [s, left, right](const Arguments& a) {
            return Value(strip(s, optionalString(a, 0, "chars"), left, right));
        });
    }
    if (name == "split" || name == "rsplit") {
        const bool fromRight = name == "rsplit";
        return method(name, [s, fromRight](const Arguments& a) {
            const std::string* sep = optionalString(a, 0, "sep");
            const std::int64_t max = optionalInteger(a, 1, "maxsplit", -1);
            return stringList(fromRight ? rsplit(s, sep, max) : split(s, sep, max));
        });
    }
    if (name == "splitlines") return method(name, [s](const Arguments&) { return stringList(splitLines(s)); });
    if (name == "upper") return method(name, [s](const Arguments&) { return Value(upper(s)); });
    if (name == "lower") return method(name, [s](const Arguments&) { return Value(lower(s)); });
    if (name == "capitalize") return method(name, [s](const Arguments&) { return Value(capitalize(s)); });
    // The method follows titleMethod, not title, and the two differ after characters such as an
    // apostrophe.
    if (name == "title") return method(name, [s](const Arguments&) { return Value(titleMethod(s)); });
    if (name == "replace")
        return method(name, [s](const Arguments& a) {
            return Value(replace(s, requiredString(a, 0, "replace"), requiredString(a, 1, "replace"),
                                 optionalInteger(a, 2, "count", -1)));
        });
    if (name == "find" || name == "rfind" || name == "index" || name == "rindex") {
        // The four names differ in two ways: a leading 'r' searches from the right, and "index"
        // throws where "find" returns -1.
        const bool fromRight = name[0] == 'r';
        const bool raises = name.find("index") != std::string::npos;
        return method(name, [s, fromRight, raises, name](const Arguments& a) {
            const std::string& needle = requiredString(a, 0, name.c_str());
            const auto byte = fromRight ? s.rfind(needle) : s.find(needle);
            if (byte == std::string::npos) {
                if (raises) throw TemplateError("substring not found");
                return Value(-1);
            }
            // The search gives a byte offset, but templates count characters: "l" in "héllo" is at
            // byte 3, and the two code points before it make the result 2.
            return Value(static_cast<std::int64_t>(utf8::codePointCount(std::string_view(s).substr(0, byte))));
        });
    }
    if (name == "count")
        return method(name, [s](const Arguments& a) {
            const std::string& needle = requiredString(a, 0, "count");
            // An empty needle fits before each character and at the end, so "abc" gives 4. The
            // loop below would not move forward with it.
            if (needle.empty()) return Value(static_cast<std::int64_t>(utf8::codePointCount(s) + 1));
            std::int64_t n = 0;
            // Continues behind each match, so matches do not overlap: "aa" occurs twice in "aaaa".
            for (auto pos = s.find(needle); pos != std::string::npos; pos = s.find(needle, pos + needle.size())) ++n;
            return Value(n);
        });
    if (name == "join")
        return method(name, [s](const Arguments& a) {
            if (a.positional.empty() || !a.positional[0].isList()) throw TemplateError("join() needs a list");
            std::string out;
            bool first = true;
            for (const Value& v : a.positional[0].asList()) {
                if (!v.isString()) throw TemplateError("join() needs a list of strings");
                // The separator goes before each item but the first, so a list of one comes back
                // without it.
                if (!first) out += s;
                first = false;
                out += v.asString();
            }
            return Value(std::move(out));
        });
    auto predicate = [&](auto test) {
        return method(name, [s, test](const Arguments&) {
            const auto cps = utf8::decode(s);
            // all_of is true for an empty range, so the empty string has to be ruled out to give
            // false as in Python.
            return Value(!cps.empty() && std::all_of(cps.begin(), cps.end(), test));
        });
    };
    if (name == "isspace") return predicate([](char32_t c) { return isPythonSpace(c); });
    if (name == "isdigit") return predicate([](char32_t c) { return u_isdigit(static_cast<UChar32>(c)) != 0; });
    if (name == "isalpha") return predicate([](char32_t c) { return u_isalpha(static_cast<UChar32>(c)) != 0; });
    if (name == "isalnum") return predicate([](char32_t c) { return u_isalnum(static_cast<UChar32>(c)) != 0; });
    if (name == "islower" || name == "isupper") {
        const bool wantLower = name == "islower";
        return method(name, [s, wantLower](const Arguments&) {
            // Text whose lower and upper forms are equal has no cased letters, so "123" is neither
            // islower nor isupper, while "abc1" is islower.
            const bool hasCased = lower(s) != upper(s);
            return Value(hasCased && (wantLower ? lower(s) == s : upper(s) == s));
        });
    }
    return Value::undefined(name);
}

Value dictMethod(const Value& target, const std::string& name) {
    if (name == "items" || name == "keys" || name == "values") {
        // The lambda holds its own Value for the dictionary and builds the list when called.
        // Items, keys and values all follow the order of entries.
        return method(name, [target, name](const Arguments&) {
            List out;
            for (const auto& [k, v] : target.asDict().entries) {
                if (name == "items") out.push_back(Value::tuple(List{Value(k), v}));
                else if (name == "keys") out.emplace_back(k);
                else out.push_back(v);
            }
            return Value(std::move(out));
        });
    }
    if (name == "get") {
        return method(name, [target](const Arguments& a) {
            if (a.positional.empty()) throw TemplateError("get() needs a key");
            // Only string keys are looked up. Another type of key counts as not found and leads to
            // the default.
            const Value* found =
                a.positional[0].isString() ? target.asDict().find(a.positional[0].asString()) : nullptr;
            if (found) return *found;
            // A missing key is no error: the second argument is returned, or None without one.
            return a.positional.size() > 1 ? a.positional[1] : Value(None{});
        });
    }
    return Value::undefined(name);
}

}  // namespace

// An undefined result carries the requested name and is returned for other types of target as well
// as for unknown methods, so the lookup itself does not throw for them.
Value boundMethod(const Value& target, const std::string& name) {
    if (target.isString()) return stringMethod(target.asString(), name);
    if (target.isDict()) return dictMethod(target, name);
    return Value::undefined(name);
}

}  // namespace quorvel::lm::jinja::strings
