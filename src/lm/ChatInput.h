// The chat a generation starts from, before and after the chat template.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::lm {

using TokenIDs = std::vector<int32_t>;

struct ChatMessage {
    enum class Role { system, user, assistant, tool };
    Role role;
    std::string content;
};

inline const char* roleName(ChatMessage::Role role) {
    switch (role) {
    case ChatMessage::Role::system: return "system";
    case ChatMessage::Role::user: return "user";
    case ChatMessage::Role::assistant: return "assistant";
    case ChatMessage::Role::tool: return "tool";
    }
    return "user";
}

struct UserInput {
    std::vector<ChatMessage> chat;
    nlohmann::json additionalContext = nlohmann::json::object();  // e.g. {"enable_thinking": false}
    std::vector<nlohmann::json> tools;                            // none used by the service
};

struct LMInput {
    TokenIDs tokens;  // prompt token identifiers, chat template applied
};

}  // namespace quorvel::lm
