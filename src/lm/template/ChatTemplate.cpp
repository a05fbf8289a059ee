#include "lm/template/ChatTemplate.h"

#include "lm/template/JinjaInterpreter.h"
#include "lm/template/JinjaParser.h"

namespace quorvel::lm {

ChatTemplate::ChatTemplate(std::string_view source)
    : program_(std::make_shared<const jinja::Program>(jinja::parse(source))) {}

ChatTemplate::~ChatTemplate() = default;
ChatTemplate::ChatTemplate(const ChatTemplate&) = default;
ChatTemplate& ChatTemplate::operator=(const ChatTemplate&) = default;
ChatTemplate::ChatTemplate(ChatTemplate&&) noexcept = default;
ChatTemplate& ChatTemplate::operator=(ChatTemplate&&) noexcept = default;

std::string ChatTemplate::render(const nlohmann::ordered_json& context) const {
    jinja::Dict variables;
    if (!context.is_null() && !context.is_object()) throw TemplateError("the template context must be an object");
    if (context.is_object())
        for (const auto& [key, value] : context.items()) variables.set(key, jinja::Value::fromJSON(value));
    jinja::Interpreter interpreter(std::move(variables));
    return interpreter.render(*program_);
}

}  // namespace quorvel::lm
