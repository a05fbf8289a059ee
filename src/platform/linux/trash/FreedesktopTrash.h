#pragma once

#include <filesystem>

#include "meetings/Trash.h"

namespace quorvel {

// The home trash of the freedesktop.org Trash standard: the item moves to <trash>/files/<name> and
// <trash>/info/<name>.trashinfo records where it came from and when, so file managers can restore it.
class FreedesktopTrash final : public Trash {
public:
    FreedesktopTrash();  // $XDG_DATA_HOME/Trash
    explicit FreedesktopTrash(std::filesystem::path trashDirectory);

    // Throws std::system_error; on failure nothing is left in the trash and the item stays in place.
    void moveToTrash(const std::filesystem::path& item) override;

    const std::filesystem::path& directory() const { return directory_; }

private:
    std::filesystem::path directory_;
};

}  // namespace quorvel
