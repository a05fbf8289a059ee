// A downloaded tokenizer.json and tokenizer_config.json (split at NUL), then one encode/decode round
// and the chat template the files bring.

#include "FuzzInput.h"
#include "lm/Runtime.h"
#include "lm/template/ChatTemplate.h"
#include "lm/tokenizer/BPETokenizer.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::split(data, size, 3);
    std::unique_ptr<lm::BPETokenizer> tokenizer;
    try {
        tokenizer = lm::BPETokenizer::fromJSON(parts[0], parts[1], "", /*strict=*/false);
    } catch (const lm::TokenizerLibraryError&) {
        return 0;
    }
    const std::string texts[] = {"Hello world, caf\xC3\xA9 <|im_start|>user\n12345 \xF0\x9F\x98\x80 !!",
                                 std::string(parts[2].substr(0, 512))};
    for (const std::string& text : texts) {
        const lm::TokenIDs ids = tokenizer->encode(text);
        (void)tokenizer->decode(ids);
        (void)tokenizer->decode(ids, /*skipSpecialTokens=*/true);
    }
    (void)tokenizer->decode(lm::TokenIDs{0, 1, -1, 2147483647, 255, 256});
    if (tokenizer->hasChatTemplate()) {
        try {
            (void)tokenizer->applyChatTemplate(
                {{lm::ChatMessage::Role::system, "Be brief."}, {lm::ChatMessage::Role::user, "Hi there"}}, {},
                nlohmann::json{{"enable_thinking", false}});
        } catch (const lm::TemplateError&) {
        } catch (const lm::TokenizerLibraryError&) {}
    }
    return 0;
}
