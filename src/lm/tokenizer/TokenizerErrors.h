/*
 * Inline factories that pair a message with the matching TokenizerLibraryError kind. They return
 * the error instead of throwing it, so the throw stays visible at the call site and the compiler
 * sees that control ends there.
 */
#pragma once

#include "lm/Runtime.h"

#include <string>

namespace quorvel::lm {

inline TokenizerLibraryError invalidTokenizerFile(std::string description) {
    return TokenizerLibraryError(TokenizerLibraryError::Kind::invalidFile, std::move(description));
}

inline TokenizerLibraryError unsupportedTokenizer(std::string description) {
    return TokenizerLibraryError(TokenizerLibraryError::Kind::unsupportedTokenizer, std::move(description));
}

// Neither tokenizer_config.json nor chat_template.jinja holds a template.
inline TokenizerLibraryError missingChatTemplate() {
    return TokenizerLibraryError(TokenizerLibraryError::Kind::missingChatTemplate,
                                 "The tokenizer has no chat template.");
}

}  // namespace quorvel::lm
