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
        steps_.push_back({Form::nfc, {}, {}});
    } else if (type == "NFD") {
        steps_.push_back({Form::nfd, {}, {}});
    } else if (type == "NFKC") {
        steps_.push_back({Form::nfkc, {}, {}});
    } else if (type == "NFKD") {
        steps_.push_back({Form::nfkd, {}, {}});
    } else if (type == "Replace") {
        const auto& pattern = node.at("pattern");
        if (!pattern.contains("String") || !pattern["String"].is_string() ||
            pattern["String"].get<std::string>().empty())
            throw unsupportedTokenizer("tokenizer.json: only Replace normalizers with a String pattern are supported");
        steps_.push_back({Form::replace, pattern["String"].get<std::string>(), node.at("content").get<std::string>()});
    } else if (type == "Prepend") {
        steps_.push_back({Form::prepend, {}, node.at("prepend").get<std::string>()});
    } else if (strict) {
        throw unsupportedTokenizer("tokenizer.json: unsupported normalizer type \"" + type + "\"");
    }
}

std::string Normalizer::normalize(std::string_view text) const {
    std::string current(text);
    for (const Step& step : steps_) {
        if (step.form == Form::replace) {
            std::string out;
            for (size_t at = 0;;) {
                const size_t found = current.find(step.pattern, at);
                out.append(current, at, found == std::string::npos ? std::string::npos : found - at);
                if (found == std::string::npos) break;
                out += step.content;
                at = found + step.pattern.size();
            }
            current = std::move(out);
            continue;
        }
        if (step.form == Form::prepend) {
            if (!current.empty()) current.insert(0, step.content);  // as the reference: nothing before nothing
            continue;
        }
        // ASCII is invariant under every normal form.
        if (std::all_of(current.begin(), current.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            continue;
        const Form form = step.form;
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* normalizer = nullptr;
        switch (form) {
        case Form::nfc: normalizer = icu::Normalizer2::getNFCInstance(status); break;
        case Form::nfd: normalizer = icu::Normalizer2::getNFDInstance(status); break;
        case Form::nfkc: normalizer = icu::Normalizer2::getNFKCInstance(status); break;
        case Form::nfkd: normalizer = icu::Normalizer2::getNFKDInstance(status); break;
        default: break;
        }
        if (U_FAILURE(status))
            throw TokenizerLibraryError(TokenizerLibraryError::Kind::other, "Unicode normalisation is not available");
        std::string out;
        icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(current.size()));
        normalizer->normalizeUTF8(0, icu::StringPiece(current.data(), static_cast<int32_t>(current.size())), sink,
                                  nullptr, status);
        if (U_FAILURE(status))
            throw TokenizerLibraryError(TokenizerLibraryError::Kind::other, "Unicode normalisation failed");
        current = std::move(out);
    }
    return current;
}

}  // namespace quorvel::lm
