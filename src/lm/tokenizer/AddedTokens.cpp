#include "lm/tokenizer/AddedTokens.h"

#include "lm/tokenizer/Utf8.h"

#include <unicode/uchar.h>

#include <algorithm>

namespace quorvel::lm {

namespace {

char32_t codePointBefore(std::string_view text, std::size_t end) {
    std::size_t begin = end;
    while (begin > 0) {
        --begin;
        if ((static_cast<unsigned char>(text[begin]) & 0xC0) != 0x80) break;
    }
    const auto cps = utf8::decode(text.substr(begin, end - begin));
    return cps.empty() ? 0 : cps.front();
}

char32_t codePointAt(std::string_view text, std::size_t pos) {
    const std::size_t n = std::max<std::size_t>(1, utf8::validSequenceAt(text, pos));
    const auto cps = utf8::decode(text.substr(pos, n));
    return cps.empty() ? 0 : cps.front();
}

bool isWordChar(char32_t c) { return c == '_' || u_isalnum(static_cast<UChar32>(c)); }
bool isSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::size_t codePointLengthBefore(std::string_view text, std::size_t end) {
    std::size_t begin = end;
    while (begin > 0) {
        --begin;
        if ((static_cast<unsigned char>(text[begin]) & 0xC0) != 0x80) break;
    }
    return end - begin;
}

}  // namespace

AddedTokenMatcher::AddedTokenMatcher(std::vector<const AddedToken*> tokens) {
    for (const AddedToken* token : tokens) {
        if (token->content.empty()) continue;
        byFirstByte_[static_cast<unsigned char>(token->content.front())].push_back(token);
        ++count_;
    }
    for (auto& list : byFirstByte_)
        std::stable_sort(list.begin(), list.end(), [](const AddedToken* a, const AddedToken* b) {
            return a->content.size() > b->content.size();
        });
}

void AddedTokenMatcher::split(std::string_view text, std::vector<Piece>& out) const {
    if (count_ == 0) {
        if (!text.empty()) out.push_back({text, nullptr});
        return;
    }
    std::size_t plainStart = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const AddedToken* found = nullptr;
        for (const AddedToken* token : byFirstByte_[static_cast<unsigned char>(text[pos])]) {
            if (text.compare(pos, token->content.size(), token->content) != 0) continue;
            const std::size_t end = pos + token->content.size();
            if (token->singleWord && ((pos > 0 && isWordChar(codePointBefore(text, pos))) ||
                                      (end < text.size() && isWordChar(codePointAt(text, end)))))
                continue;
            found = token;
            break;
        }
        if (!found) {
            ++pos;
            continue;
        }
        std::size_t begin = pos, end = pos + found->content.size();
        if (found->lstrip)
            while (begin > plainStart && isSpace(codePointBefore(text, begin)))
                begin -= codePointLengthBefore(text, begin);
        if (found->rstrip)
            while (end < text.size() && isSpace(codePointAt(text, end)))
                end += std::max<std::size_t>(1, utf8::validSequenceAt(text, end));
        if (begin > plainStart) out.push_back({text.substr(plainStart, begin - plainStart), nullptr});
        out.push_back({text.substr(begin, end - begin), found});
        plainStart = pos = end;
    }
    if (plainStart < text.size()) out.push_back({text.substr(plainStart), nullptr});
}

}  // namespace quorvel::lm
