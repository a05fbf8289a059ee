#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::lm {

// What tokenizer_config.json (and chat_template.jinja) add to tokenizer.json.
struct TokenizerConfig {
    std::optional<std::string> chatTemplate;                // the default template
    std::map<std::string, std::string> namedChatTemplates;  // "tool_use" and the like
    std::optional<std::string> bosToken;
    std::optional<std::string> eosToken;
    std::optional<std::string> unkToken;
    std::optional<std::string> padToken;
    std::string tokenizerClass;

    // Throws TokenizerLibraryError when the text is not a JSON object or a field has the wrong shape.
    static TokenizerConfig fromJSON(std::string_view text);
};

}  // namespace quorvel::lm
