#pragma once

#include <string>

namespace quorvel {

// What the answer panel's card shows. Compared by case and payloads.
struct AnswerPanelContent {
    enum class Kind { working, answer, error, listening };

    Kind kind = Kind::listening;
    std::string question;  // working, answer
    std::string text;      // answer: the suggested reply; error: the message
    double seconds = 0;    // answer: how long the request took

    static AnswerPanelContent working(std::string question) { return {Kind::working, std::move(question), {}, 0}; }
    static AnswerPanelContent answer(std::string question, std::string reply, double seconds) {
        return {Kind::answer, std::move(question), std::move(reply), seconds};
    }
    static AnswerPanelContent error(std::string message) { return {Kind::error, {}, std::move(message), 0}; }
    static AnswerPanelContent listening() { return {Kind::listening, {}, {}, 0}; }

    bool operator==(const AnswerPanelContent&) const = default;
};

}  // namespace quorvel
