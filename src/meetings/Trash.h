#pragma once

#include <filesystem>
#include <memory>

namespace quorvel {

// The user's Trash, where removed meetings go so they can be restored.
class Trash {
public:
    virtual ~Trash() = default;
    // Moves the file or folder into the Trash. Throws std::system_error (or another std::exception) on failure;
    // the item then stays where it was.
    virtual void moveToTrash(const std::filesystem::path& item) = 0;
};

// The Trash of the running system, installed once at start-up (tests install a fake or a private one).
void setTrash(std::shared_ptr<Trash> trash);
std::shared_ptr<Trash> currentTrash();

}  // namespace quorvel
