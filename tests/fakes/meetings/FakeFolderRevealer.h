#pragma once

#include <filesystem>
#include <vector>

#include "meetings/FolderRevealer.h"

namespace quorvel::testing {

// Remembers the folders it was asked to show instead of opening a file manager.
class FakeFolderRevealer final : public FolderRevealer {
public:
    void reveal(const std::filesystem::path& folder) override { revealed.push_back(folder); }
    std::vector<std::filesystem::path> revealed;
};

}  // namespace quorvel::testing
