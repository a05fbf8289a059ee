#pragma once

#include <filesystem>

namespace quorvel {

// Shows a folder, selected, in the user's file manager.
class FolderRevealer {
public:
    virtual ~FolderRevealer() = default;
    // Reports nothing: a desktop without a file manager simply shows nothing.
    virtual void reveal(const std::filesystem::path& folder) = 0;
};

}  // namespace quorvel
