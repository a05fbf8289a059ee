#pragma once

#include "lm/template/JinjaAst.h"

#include <string_view>

namespace quorvel::lm::jinja {

// Parses template source with trim_blocks and lstrip_blocks on. Throws TemplateError with the line.
Program parse(std::string_view source);

}  // namespace quorvel::lm::jinja
