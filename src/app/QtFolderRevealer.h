#pragma once

#include "meetings/FolderRevealer.h"

namespace quorvel {

// The file manager through org.freedesktop.FileManager1 (the folder shown selected in its parent), or,
// where no file manager offers that, the folder opened with the desktop's default handler.
class QtFolderRevealer final : public FolderRevealer {
public:
    void reveal(const std::filesystem::path& folder) override;
};

}  // namespace quorvel
