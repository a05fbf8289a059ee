#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel {

namespace fs = std::filesystem;

// Replaces `path` in one step: the data goes to a temporary file in the same folder, is flushed to disk,
// then renamed over the target. On failure the old file is untouched and std::system_error is thrown.
void writeFileAtomically(const fs::path& path, std::string_view data);

// The whole file, or nullopt when it can't be read.
std::optional<std::string> readFile(const fs::path& path);

}  // namespace quorvel
