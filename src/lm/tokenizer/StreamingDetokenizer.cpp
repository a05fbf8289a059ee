/*
 * Collects token bytes in pending_ and releases the longest prefix that later bytes can't change;
 * call finish after the last push, or a trailing partial character stays behind in the buffer.
 */
#include "lm/tokenizer/StreamingDetokenizer.h"

#include "lm/tokenizer/BPETokenizer.h"
#include "lm/tokenizer/Utf8.h"

namespace quorvel::lm {

std::string StreamingDetokenizer::push(std::int32_t id) {
    pending_ += tokenizer_->tokenBytes(id);
    const std::size_t complete = utf8::completePrefixLength(pending_);
    if (complete == 0) return {};
    std::string out = utf8::toValid(std::string_view(pending_).substr(0, complete));
    pending_.erase(0, complete);
    return out;
}

std::string StreamingDetokenizer::finish() {
    std::string out = utf8::toValid(pending_);
    pending_.clear();
    return out;
}

}  // namespace quorvel::lm
