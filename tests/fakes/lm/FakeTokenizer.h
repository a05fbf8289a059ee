#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lm/Tokenizer.h"

namespace quorvel::lm {

// Token n reads "<n>"; tokens 300 and 301 are the two bytes of "é".
class FakeTokenizer final : public Tokenizer {
public:
    TokenIDs encode(std::string_view, bool) const override { return {}; }
    std::string decode(const TokenIDs& tokens, bool) const override {
        std::string out;
        for (int32_t t : tokens) out += t == 300 ? "\xC3" : t == 301 ? "\xA9" : "<" + std::to_string(t) + ">";
        return out;
    }
    std::optional<int32_t> convertTokenToId(std::string_view token) const override {
        if (token.size() < 3 || token.front() != '<' || token.back() != '>') return std::nullopt;
        return std::stoi(std::string(token.substr(1, token.size() - 2)));
    }
    std::optional<std::string> convertIdToToken(int32_t id) const override { return "<" + std::to_string(id) + ">"; }
    std::optional<std::string> bosToken() const override { return std::nullopt; }
    std::optional<std::string> eosToken() const override { return std::nullopt; }
    std::optional<std::string> unknownToken() const override { return std::nullopt; }
    TokenIDs applyChatTemplate(const std::vector<ChatMessage>& messages, const std::vector<nlohmann::json>&,
                               const nlohmann::json&) const override {
        TokenIDs out;
        for (const auto& m : messages)
            for (char c : m.content) out.push_back(int32_t(uint8_t(c)));
        return out;
    }
};

// Loads a FakeTokenizer whatever the folder holds.
class FakeLoader final : public TokenizerLoader {
public:
    std::unique_ptr<Tokenizer> load(const std::filesystem::path&) override { return std::make_unique<FakeTokenizer>(); }
};

}  // namespace quorvel::lm
