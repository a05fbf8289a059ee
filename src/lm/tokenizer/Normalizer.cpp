#include "lm/tokenizer/Normalizer.h"

#include "lm/tokenizer/TokenizerErrors.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <algorithm>

namespace quorvel::lm {

Normalizer Normalizer::fromJSON(const nlohmann::json& node, bool strict) {
    Normalizer n;
    if (!node.is_null()) n.addFrom(node, strict);
    return n;
}

void Normalizer::addFrom(const nlohmann::json& node, bool strict) {
    const std::string type = node.value("type", "");
    if (type == "Sequence") {
        for (const auto& inner : node.at("normalizers")) addFrom(inner, strict);
    } else if (type == "NFC") {
        forms_.push_back(Form::nfc);
    } else if (type == "NFD") {
        forms_.push_back(Form::nfd);
    } else if (type == "NFKC") {
        forms_.push_back(Form::nfkc);
    } else if (type == "NFKD") {
        forms_.push_back(Form::nfkd);
    } else if (strict) {
        throw unsupportedTokenizer("tokenizer.json: unsupported normalizer type \"" + type + "\"");
    }
}

std::string Normalizer::normalize(std::string_view text) const {
    if (forms_.empty() || std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(text);  // ASCII is invariant under every normal form
    std::string current(text);
    for (Form form : forms_) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* normalizer = nullptr;
        switch (form) {
            case Form::nfc: normalizer = icu::Normalizer2::getNFCInstance(status); break;
            case Form::nfd: normalizer = icu::Normalizer2::getNFDInstance(status); break;
            case Form::nfkc: normalizer = icu::Normalizer2::getNFKCInstance(status); break;
            case Form::nfkd: normalizer = icu::Normalizer2::getNFKDInstance(status); break;
        }
        if (U_FAILURE(status)) throw TokenizerLibraryError(TokenizerLibraryError::Kind::other, "Unicode normalisation is not available");
        std::string out;
        icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(current.size()));
        normalizer->normalizeUTF8(0, icu::StringPiece(current.data(), static_cast<int32_t>(current.size())), sink,
                                  nullptr, status);
        if (U_FAILURE(status)) throw TokenizerLibraryError(TokenizerLibraryError::Kind::other, "Unicode normalisation failed");
        current = std::move(out);
    }
    return current;
}

}  // namespace quorvel::lm
