#pragma once

#include <cstdint>
#include <string>

namespace quorvel::lm {

class BPETokenizer;

// Turns generated token ids into text chunks that never split a UTF-8
// sequence: bytes of an unfinished character are held back until the token
// that completes it. The chunks concatenate to BPETokenizer::decode of all ids.
class StreamingDetokenizer {
public:
    explicit StreamingDetokenizer(const BPETokenizer& tokenizer) : tokenizer_(&tokenizer) {}

    // The text that became complete with this token (often empty for a partial character).
    std::string push(std::int32_t id);
    // Whatever is still held back, with an unfinished character as U+FFFD.
    std::string finish();

private:
    const BPETokenizer* tokenizer_;
    std::string pending_;
};

}  // namespace quorvel::lm
