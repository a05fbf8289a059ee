#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lm/ChatInput.h"

namespace quorvel::lm {

class Tokenizer {
public:
    virtual ~Tokenizer() = default;

    virtual TokenIDs encode(std::string_view text, bool addSpecialTokens = true) const = 0;
    virtual std::string decode(const TokenIDs& tokens, bool skipSpecialTokens = false) const = 0;
    virtual std::optional<int32_t> convertTokenToId(std::string_view token) const = 0;
    virtual std::optional<std::string> convertIdToToken(int32_t id) const = 0;

    virtual std::optional<std::string> bosToken() const = 0;
    virtual std::optional<std::string> eosToken() const = 0;
    virtual std::optional<std::string> unknownToken() const = 0;

    // Renders the chat template with the generation prompt and tokenises it.
    virtual TokenIDs applyChatTemplate(const std::vector<ChatMessage>& messages,
                                       const std::vector<nlohmann::json>& tools,
                                       const nlohmann::json& additionalContext) const = 0;
};

class TokenizerLoader {
public:
    virtual ~TokenizerLoader() = default;
    virtual std::unique_ptr<Tokenizer> load(const std::filesystem::path& modelFolder) = 0;
};

}  // namespace quorvel::lm
