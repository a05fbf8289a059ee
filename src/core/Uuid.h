#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class Uuid {
public:
    Uuid() = default;
    static Uuid random();  // version 4
    // Canonical 8-4-4-4-12 form, either case; nullopt otherwise.
    static std::optional<Uuid> parse(std::string_view text);

    // Canonical form with upper-case hexadecimal digits.
    std::string string() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    bool operator==(const Uuid&) const = default;
    auto operator<=>(const Uuid&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace quorvel
