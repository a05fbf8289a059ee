#include <gtest/gtest.h>

#include "core/Shortcut.h"

using namespace quorvel;

namespace {

struct ParseCase {
    const char* text;
    std::optional<Shortcut> expected;
};

TEST(Shortcut, ReadsTheTextFormAndRefusesTextThatNamesNoKey) {
    const ParseCase cases[] = {
        {"Alt+Z", Shortcut{"Z", Shortcut::alt}},
        {"alt+z", Shortcut{"Z", Shortcut::alt}},
        {" Ctrl + Shift + Space ", Shortcut{"Space", Shortcut::control | Shortcut::shift}},
        {"Meta+F5", Shortcut{"F5", Shortcut::super}},
        {"Super+f35", Shortcut{"F35", Shortcut::super}},
        {"Control+Alt+Escape", Shortcut{"Esc", Shortcut::control | Shortcut::alt}},
        {"Shift+PageDown", Shortcut{"PgDown", Shortcut::shift}},
        {"Ctrl+,", Shortcut{",", Shortcut::control}},
        {"Ctrl++", Shortcut{"+", Shortcut::control}},
        {"+", Shortcut{"+", 0}},
        {"F1", Shortcut{"F1", 0}},
        {"Alt+Alt+Z", Shortcut{"Z", Shortcut::alt}},
        // Stored values that name no key.
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"Alt", std::nullopt},
        {"Ctrl+Alt", std::nullopt},
        {"Alt+", std::nullopt},
        {"Alt++Z", std::nullopt},
        {"+Z", std::nullopt},
        {"Hyper+Z", std::nullopt},
        {"Alt+Spacebar", std::nullopt},
        {"F36", std::nullopt},
        {"Alt+\xC3\xA9", std::nullopt},
        {"Alt+Z+", std::nullopt},
        {"32", std::nullopt},
        {"{\"keysym\":32}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Shortcut::parse(c.text), c.expected) << '"' << c.text << '"';
}

TEST(Shortcut, WritesModifiersInOneOrderAndReadsBackWhatItWrote) {
    const std::pair<Shortcut, const char*> cases[] = {
        {{"Z", Shortcut::alt}, "Alt+Z"},
        {{"Space", Shortcut::super | Shortcut::shift | Shortcut::alt | Shortcut::control}, "Ctrl+Alt+Shift+Meta+Space"},
        {{"+", Shortcut::control}, "Ctrl++"},
        {{"F12", 0}, "F12"},
        {{"", Shortcut::alt}, ""},
    };
    for (const auto& [shortcut, text] : cases) {
        EXPECT_EQ(shortcut.toString(), text);
        if (!shortcut.key.empty()) {
            EXPECT_EQ(Shortcut::parse(text), shortcut) << text;
        }
    }
}

}  // namespace
