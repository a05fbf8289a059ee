#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::lm::utf8 {

// Length of the sequence a lead byte announces, 0 for a byte that cannot start one.
inline std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Length of a valid sequence at text[pos], 0 when the bytes there are not one
// (overlong forms, surrogates and values above U+10FFFF count as invalid).
std::size_t validSequenceAt(std::string_view text, std::size_t pos);

// Length of the longest prefix that ends on a sequence boundary, given that the
// bytes after it may still be completed by more input. Invalid bytes count as
// complete (they will never become valid).
std::size_t completePrefixLength(std::string_view bytes);

// Invalid bytes become U+FFFD, one per maximal invalid subpart, as Python's and
// Rust's lossy decoders do.
std::string toValid(std::string_view bytes);
bool isValid(std::string_view bytes);

std::vector<char32_t> decode(std::string_view validText);
void append(std::string& out, char32_t codePoint);
std::string encode(const std::vector<char32_t>& codePoints);
std::size_t codePointCount(std::string_view validText);

}  // namespace quorvel::lm::utf8
