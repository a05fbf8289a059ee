#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::lm::bytelevel {

// The GPT-2 byte-to-character map: printable Latin-1 bytes stand for themselves,
// the other 68 bytes map in order to U+0100 and up (space is U+0120 "Ġ").
char32_t charForByte(std::uint8_t byte);
std::optional<std::uint8_t> byteForChar(char32_t c);

// UTF-8 text of the mapped characters of every byte of `bytes`.
std::string encode(std::string_view bytes);

// The bytes a byte-level token stands for, or nullopt when it holds a
// character outside the map (added tokens such as "<|im_end|>" decode as text).
std::optional<std::string> decode(std::string_view token);

}  // namespace quorvel::lm::bytelevel
