/*
 * Parses tokenizer_config.json text in two stages: guards on nesting depth, syntax and the
 * top-level type, then one lookup per field. Absent or null special tokens and chat templates stay
 * unset, while a present one of the wrong shape throws through invalidTokenizerFile. The result is
 * returned only once the whole text has passed, so a caller never sees a half-filled config.
 */
#include "lm/tokenizer/TokenizerConfig.h"

#include "core/Json.h"
#include "lm/tokenizer/TokenizerErrors.h"

namespace quorvel::lm {

namespace {

// A special token is written as a string, as {"content": ...} (a serialised AddedToken) or null.
std::optional<std::string> specialToken(const nlohmann::json& config, const char* key) {
    const auto it = config.find(key);
    if (it == config.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    // {"content": "[PAD]", "lstrip": false} yields [PAD]; the object's other members are not read.
    if (it->is_object() && it->contains("content") && (*it)["content"].is_string())
        return (*it)["content"].get<std::string>();
    throw invalidTokenizerFile(std::string("tokenizer_config.json: \"") + key + "\" is neither a string nor a token");
}

}  // namespace

TokenizerConfig TokenizerConfig::fromJSON(std::string_view text) {
    // Measured on the raw text, so over-deep input is rejected before parse builds a tree from it.
    if (jsonNestingDepth(text) > kMaxJSONDepth)
        throw invalidTokenizerFile("tokenizer_config.json nests deeper than " + std::to_string(kMaxJSONDepth) +
                                   " levels");
    nlohmann::json config;
    try {
        config = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // Rethrown as the tokenizer's own error type, so callers need not catch nlohmann
        // exceptions.
        throw invalidTokenizerFile(std::string("tokenizer_config.json is not valid JSON: ") + e.what());
    }
    if (!config.is_object()) throw invalidTokenizerFile("tokenizer_config.json is not a JSON object");

    TokenizerConfig result;
    result.bosToken = specialToken(config, "bos_token");
    result.eosToken = specialToken(config, "eos_token");
    result.unkToken = specialToken(config, "unk_token");
    result.padToken = specialToken(config, "pad_token");
    // Unlike the special tokens, a class of another type is ignored and leaves the string empty.
    if (config.contains("tokenizer_class") && config["tokenizer_class"].is_string())
        result.tokenizerClass = config["tokenizer_class"].get<std::string>();

    const auto it = config.find("chat_template");
    if (it == config.end() || it->is_null()) return result;
    if (it->is_string()) {
        result.chatTemplate = it->get<std::string>();
    } else if (it->is_array()) {
        for (const auto& entry : *it) {
            if (!entry.is_object() || !entry.contains("name") || !entry.contains("template") ||
                !entry["name"].is_string() || !entry["template"].is_string())
                throw invalidTokenizerFile(
                    "tokenizer_config.json: a named chat template needs a \"name\" and a \"template\"");
            const auto name = entry["name"].get<std::string>();
            // A list without a "default" entry leaves chatTemplate unset; when a name repeats, the
            // later entry wins.
            if (name == "default") result.chatTemplate = entry["template"].get<std::string>();
            else result.namedChatTemplates[name] = entry["template"].get<std::string>();
        }
    } else {
        throw invalidTokenizerFile("tokenizer_config.json: \"chat_template\" is neither a string nor a list");
    }
    return result;
}

}  // namespace quorvel::lm
