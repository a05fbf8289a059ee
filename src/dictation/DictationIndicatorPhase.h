#pragma once

#include <string>

namespace quorvel::DictationIndicatorView {

// What the dictation indicator shows. Compared by value, messages included.
struct Phase {
    enum class Kind { copied, error, listening, working, success };

    Kind kind = Kind::listening;
    std::string message;  // only for `copied` and `error`

    static Phase copied(std::string message) { return {Kind::copied, std::move(message)}; }
    static Phase error(std::string message) { return {Kind::error, std::move(message)}; }
    static Phase listening() { return {Kind::listening, {}}; }
    static Phase working() { return {Kind::working, {}}; }
    static Phase success() { return {Kind::success, {}}; }

    bool operator==(const Phase&) const = default;
};

}  // namespace quorvel::DictationIndicatorView
