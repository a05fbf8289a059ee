// A chat template as a snapshot ships it: parsed, then rendered with a short conversation.

#include "FuzzInput.h"
#include "lm/template/ChatTemplate.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const nlohmann::ordered_json context = {
        {"messages",
         {{{"role", "system"}, {"content", "Be brief."}},
          {{"role", "user"}, {"content", "What is 2 + 2?"}},
          {{"role", "assistant"}, {"content", "<think>\nsum\n</think>\n\n4"}},
          {{"role", "user"}, {"content", "And 3 + 3?"}}}},
        {"tools", nullptr},
        {"add_generation_prompt", true},
        {"enable_thinking", false},
        {"bos_token", "<s>"},
        {"eos_token", "</s>"}};
    try {
        const lm::ChatTemplate chatTemplate(std::string(reinterpret_cast<const char*>(data), size));
        (void)chatTemplate.render(context);
    } catch (const lm::TemplateError&) {}
    return 0;
}
