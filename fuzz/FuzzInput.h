#pragma once

// What every harness shares: a private folder for the files an input becomes, and splitting one
// input into several files at NUL bytes (the seeds write their files that way).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::fuzz {

// Emptied on every call, so nothing one input leaves behind changes the next run.
inline std::filesystem::path freshFolder() {
    static const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("quorvel-fuzz-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

inline void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The input cut at its first `count - 1` NUL bytes; missing parts are empty.
inline std::vector<std::string_view> split(const std::uint8_t* data, std::size_t size, std::size_t count) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < count) {
        const auto cut = rest.find('\0');
        if (cut == std::string_view::npos) break;
        parts.push_back(rest.substr(0, cut));
        rest.remove_prefix(cut + 1);
    }
    parts.push_back(rest);
    parts.resize(count);
    return parts;
}

}  // namespace quorvel::fuzz
