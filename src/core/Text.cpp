#include "core/Text.h"

#include <memory>
#include <mutex>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quorvel::text {

namespace {

// Byte offsets of grapheme boundaries, first 0 and last s.size().
std::vector<std::size_t> graphemeBoundaries(std::string_view s) {
    std::vector<std::size_t> out{0};
    if (s.empty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        utext_close(ut);
        // Fall back to code points.
        std::int32_t i = 0;
        while (i < static_cast<std::int32_t>(s.size())) {
            UChar32 c;
            U8_NEXT(s.data(), i, static_cast<std::int32_t>(s.size()), c);
            out.push_back(static_cast<std::size_t>(i));
        }
        return out;
    }
    it->setText(ut, status);
    for (std::int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next())
        out.push_back(static_cast<std::size_t>(b));
    utext_close(ut);
    if (out.back() != s.size()) out.push_back(s.size());
    return out;
}

char32_t firstCodePoint(std::string_view g) {
    if (g.empty()) return 0;
    std::int32_t i = 0;
    UChar32 c;
    U8_NEXT(g.data(), i, static_cast<std::int32_t>(g.size()), c);
    return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

std::string normalize(std::string_view s, bool compose) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n =
        compose ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return std::string(s);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    icu::UnicodeString r = n->normalize(u, status);
    if (U_FAILURE(status)) return std::string(s);
    std::string out;
    r.toUTF8String(out);
    return out;
}

}  // namespace

std::vector<std::string> graphemes(std::string_view s) {
    auto b = graphemeBoundaries(s);
    std::vector<std::string> out;
    for (std::size_t i = 1; i < b.size(); ++i) out.emplace_back(s.substr(b[i - 1], b[i] - b[i - 1]));
    return out;
}

std::size_t graphemeCount(std::string_view s) { return graphemeBoundaries(s).size() - 1; }

std::string graphemeSlice(std::string_view s, std::size_t start, std::size_t count) {
    auto b = graphemeBoundaries(s);
    std::size_t n = b.size() - 1;
    if (start >= n) return {};
    std::size_t end = std::min(n, start + count);
    return std::string(s.substr(b[start], b[end] - b[start]));
}

std::string graphemePrefix(std::string_view s, std::size_t count) { return graphemeSlice(s, 0, count); }

std::string graphemeSuffix(std::string_view s, std::size_t count) {
    auto b = graphemeBoundaries(s);
    std::size_t n = b.size() - 1;
    if (count >= n) return std::string(s);
    return std::string(s.substr(b[n - count]));
}

std::string toLower(std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string toUpper(std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string nfc(std::string_view s) { return normalize(s, true); }
std::string nfd(std::string_view s) { return normalize(s, false); }

bool isWhitespace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool isNewline(char32_t c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

namespace {
template <class Pred>
std::string trimBy(std::string_view s, Pred drop) {
    std::int32_t len = static_cast<std::int32_t>(s.size());
    std::int32_t start = 0;
    while (start < len) {
        std::int32_t i = start;
        UChar32 c;
        U8_NEXT(s.data(), i, len, c);
        if (c < 0 || !drop(static_cast<char32_t>(c))) break;
        start = i;
    }
    std::int32_t end = len;
    while (end > start) {
        std::int32_t i = end;
        UChar32 c;
        U8_PREV(s.data(), 0, i, c);
        if (c < 0 || !drop(static_cast<char32_t>(c))) break;
        end = i;
    }
    return std::string(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}
}  // namespace

std::string trimWhitespaceAndNewlines(std::string_view s) {
    return trimBy(s, [](char32_t c) { return isWhitespace(c); });
}

std::string trimWhitespace(std::string_view s) {
    return trimBy(s, [](char32_t c) { return isWhitespace(c) && !isNewline(c); });
}

std::vector<std::string> splitWhitespace(std::string_view s) {
    std::vector<std::string> out;
    std::int32_t len = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0, pieceStart = -1;
    while (i < len) {
        std::int32_t at = i;
        UChar32 c;
        U8_NEXT(s.data(), i, len, c);
        bool ws = c >= 0 && isWhitespace(static_cast<char32_t>(c));
        if (ws) {
            if (pieceStart >= 0) out.emplace_back(s.substr(pieceStart, at - pieceStart));
            pieceStart = -1;
        } else if (pieceStart < 0) {
            pieceStart = at;
        }
    }
    if (pieceStart >= 0) out.emplace_back(s.substr(pieceStart));
    return out;
}

bool isLetter(std::string_view g) { return !g.empty() && u_isalpha(static_cast<UChar32>(firstCodePoint(g))); }

bool isNumber(std::string_view g) {
    if (g.empty()) return false;
    auto t = u_charType(static_cast<UChar32>(firstCodePoint(g)));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool isLetterOrNumber(std::string_view g) { return isLetter(g) || isNumber(g); }

bool isPunctuation(std::string_view g) { return !g.empty() && u_ispunct(static_cast<UChar32>(firstCodePoint(g))); }

std::vector<std::string> alphanumericWords(std::string_view s) {
    // A grapheme counts by its first code point.
    const auto isAlphanumeric = [](std::string_view g) {
        if (g.empty()) return false;
        const auto c = static_cast<UChar32>(firstCodePoint(g));
        return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getNumericValue(c) != U_NO_NUMERIC_VALUE;
    };
    std::vector<std::string> words;
    std::string current;
    for (const std::string& grapheme : graphemes(s)) {
        if (isAlphanumeric(grapheme)) {
            current += grapheme;
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

std::u32string toUtf32(std::string_view s) {
    std::u32string out;
    std::int32_t len = static_cast<std::int32_t>(s.size()), i = 0;
    while (i < len) {
        UChar32 c;
        U8_NEXT(s.data(), i, len, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string fromUtf32(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) {
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        char buf[4];
        std::int32_t n = 0;
        U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::u16string toUtf16(std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    return std::u16string(reinterpret_cast<const char16_t*>(u.getBuffer()), static_cast<std::size_t>(u.length()));
}

std::string fromUtf16(std::u16string_view s) {
    icu::UnicodeString u(reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()));
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::size_t utf16Length(std::string_view s) { return toUtf16(s).size(); }

std::size_t codePointCount(std::string_view s) { return toUtf32(s).size(); }

bool isValidUtf8(std::string_view s) {
    std::int32_t len = static_cast<std::int32_t>(s.size()), i = 0;
    while (i < len) {
        UChar32 c;
        U8_NEXT(s.data(), i, len, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace quorvel::text
