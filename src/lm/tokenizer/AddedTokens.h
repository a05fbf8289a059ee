#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::lm {

// An entry of "added_tokens" in tokenizer.json.
struct AddedToken {
    std::int32_t id = 0;
    std::string content;
    bool singleWord = false;
    bool lstrip = false;      // swallows white space before it
    bool rstrip = false;      // swallows white space after it
    bool normalized = false;  // matched after normalisation instead of on the raw text
    bool special = false;
};

// Finds added tokens in text before any splitting, leftmost first and the
// longest at the same position.
class AddedTokenMatcher {
public:
    AddedTokenMatcher() = default;
    explicit AddedTokenMatcher(std::vector<const AddedToken*> tokens);

    struct Piece {
        std::string_view text;
        const AddedToken* token = nullptr;  // none: plain text
    };
    void split(std::string_view text, std::vector<Piece>& out) const;
    bool empty() const { return count_ == 0; }

private:
    std::array<std::vector<const AddedToken*>, 256> byFirstByte_{};  // longest first
    std::size_t count_ = 0;
};

}  // namespace quorvel::lm
