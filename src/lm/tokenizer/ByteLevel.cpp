#include "lm/tokenizer/ByteLevel.h"

#include "lm/tokenizer/Utf8.h"

#include <vector>

namespace quorvel::lm::bytelevel {

namespace {

struct Tables {
    std::array<char32_t, 256> charOf{};
    std::array<std::string, 256> utf8Of{};
    std::array<std::int16_t, 0x200> byteOf{};  // every mapped character is below U+0144

    Tables() {
        byteOf.fill(-1);
        char32_t next = 0x100;
        for (int b = 0; b < 256; ++b) {
            const bool selfMapped = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            charOf[b] = selfMapped ? static_cast<char32_t>(b) : next++;
            byteOf[charOf[b]] = static_cast<std::int16_t>(b);
            utf8::append(utf8Of[b], charOf[b]);
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

}  // namespace

char32_t charForByte(std::uint8_t byte) { return tables().charOf[byte]; }

std::optional<std::uint8_t> byteForChar(char32_t c) {
    if (c >= tables().byteOf.size() || tables().byteOf[c] < 0) return std::nullopt;
    return static_cast<std::uint8_t>(tables().byteOf[c]);
}

std::string encode(std::string_view bytes) {
    const auto& t = tables();
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) out += t.utf8Of[static_cast<std::uint8_t>(c)];
    return out;
}

std::optional<std::string> decode(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    for (char32_t c : utf8::decode(token)) {
        const auto b = byteForChar(c);
        if (!b) return std::nullopt;
        out.push_back(static_cast<char>(*b));
    }
    return out;
}

}  // namespace quorvel::lm::bytelevel
