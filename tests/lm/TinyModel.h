// Temporary folders and tiny model snapshots for the runtime's tests.
#pragma once

#include <filesystem>
#include <string>

#include "testing/lm/RandomSnapshot.h"

namespace quorvel::lm::testing {

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Two layers, hidden 64, 4 query and 2 key-value heads of 16, intermediate 128, 320 tokens.
RandomSnapshotRecipe tinyRecipe();

void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

}  // namespace quorvel::lm::testing
