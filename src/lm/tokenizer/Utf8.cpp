/*
 * Validates, repairs, splits and converts UTF-8 with a single scanner, validPrefixAt, which
 * reports both the length a lead byte announces and how many of the bytes present fit it.
 * Comparing the two numbers separates a whole sequence, a truncated one and a byte that can't
 * start one; validSequenceAt, completePrefixLength and toValid each make that comparison their own
 * way. The functions keep no state between calls.
 */
#include "lm/tokenizer/Utf8.h"

namespace quorvel::lm::utf8 {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Allowed range of the second byte for a given lead byte (the rest are plain continuations).
void secondByteRange(unsigned char lead, unsigned char& low, unsigned char& high) {
    // The four narrowed leads exclude overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4). ED A0 80 would spell U+D800, and A0 exceeds the limit 9F.
    low = 0x80;
    high = 0xBF;
    if (lead == 0xE0) low = 0xA0;
    else if (lead == 0xED) high = 0x9F;
    else if (lead == 0xF0) low = 0x90;
    else if (lead == 0xF4) high = 0x8F;
}

// How many bytes of a (possibly truncated) sequence at pos are a valid start of
// one; equals sequenceLength when the sequence is complete and valid.
std::size_t validPrefixAt(std::string_view text, std::size_t pos, std::size_t& expected) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    expected = sequenceLength(lead);
    if (expected == 0) return 0;
    if (expected == 1) return 1;
    unsigned char low, high;
    secondByteRange(lead, low, high);
    std::size_t n = 1;
    // Stops at the end of text or at the first byte that doesn't fit; E2 82 41 gives n = 2 with
    // expected = 3.
    while (n < expected && pos + n < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos + n]);
        if (n == 1 ? (c < low || c > high) : !isContinuation(c)) break;
        ++n;
    }
    return n;
}

}  // namespace

std::size_t validSequenceAt(std::string_view text, std::size_t pos) {
    std::size_t expected = 0;
    const std::size_t n = validPrefixAt(text, pos, expected);
    return (expected != 0 && n == expected) ? n : 0;
}

std::size_t completePrefixLength(std::string_view bytes) {
    // Only the last three bytes can belong to an unfinished sequence.
    const std::size_t start = bytes.size() > 3 ? bytes.size() - 3 : 0;
    for (std::size_t pos = start; pos < bytes.size(); ++pos) {
        const auto c = static_cast<unsigned char>(bytes[pos]);
        // A continuation is judged with its lead byte; if that lies before the window, the
        // sequence can't still be waiting for bytes.
        if (isContinuation(c)) continue;
        std::size_t expected = 0;
        const std::size_t n = validPrefixAt(bytes, pos, expected);
        // Held back only if the valid start runs to the very end: 61 E2 82 returns 1, whereas 61
        // E2 41 returns 3.
        if (expected > 1 && n < expected && pos + n == bytes.size()) return pos;
    }
    return bytes.size();
}

std::string toValid(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t expected = 0;
        const std::size_t n = validPrefixAt(bytes, pos, expected);
        if (expected != 0 && n == expected) {
            out.append(bytes.substr(pos, n));
            pos += n;
        } else {
            out.append("\xEF\xBF\xBD");
            // A byte that can't start a sequence gives n = 0, so step at least one or the loop
            // would never end.
            pos += n == 0 ? 1 : n;
        }
    }
    return out;
}

bool isValid(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const std::size_t n = validSequenceAt(bytes, pos);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

std::vector<char32_t> decode(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        const std::size_t n = validSequenceAt(text, pos);
        if (n == 0) {
            out.push_back(0xFFFD);
            // Advances one byte, not past the whole bad part as toValid does: E2 82 41 decodes to
            // U+FFFD twice, then A.
            ++pos;
            continue;
        }
        // Strips the length marker from the lead, then shifts in six bits per continuation: E2 82
        // AC goes 0x2, 0x82, 0x20AC.
        char32_t cp = n == 1 ? lead : n == 2 ? (lead & 0x1F) : n == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
        out.push_back(cp);
        pos += n;
    }
    return out;
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encode(const std::vector<char32_t>& codePoints) {
    std::string out;
    out.reserve(codePoints.size());
    for (char32_t cp : codePoints) append(out, cp);
    return out;
}

std::size_t codePointCount(std::string_view text) {
    // Each sequence has one byte that isn't a continuation, so counting those counts code points
    // without decoding.
    std::size_t count = 0;
    for (char c : text)
        if (!isContinuation(static_cast<unsigned char>(c))) ++count;
    return count;
}

}  // namespace quorvel::lm::utf8
