#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::lm {

// A template that does not parse, fails while rendering, or calls raise_exception.
class TemplateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace jinja {
struct Program;
}

// A Jinja chat template as Hugging Face snapshots ship it, rendered the way
// the Python tooling renders it (trim_blocks and lstrip_blocks on, tojson
// without HTML escaping, raise_exception and strftime_now as globals).
class ChatTemplate {
public:
    // Throws TemplateError when the source does not parse.
    explicit ChatTemplate(std::string_view source);
    ~ChatTemplate();
    ChatTemplate(const ChatTemplate&);
    ChatTemplate& operator=(const ChatTemplate&);
    ChatTemplate(ChatTemplate&&) noexcept;
    ChatTemplate& operator=(ChatTemplate&&) noexcept;

    // `context` is a JSON object whose members become the template's variables.
    std::string render(const nlohmann::ordered_json& context) const;

private:
    std::shared_ptr<const jinja::Program> program_;
};

}  // namespace quorvel::lm
