#pragma once

#include <QObject>

#include "meetings/FolderRevealer.h"

namespace quorvel {

// Reveals a folder through the file manager's org.freedesktop.FileManager1 ShowItems on the session bus,
// which opens its parent with the folder selected. Where no file manager answers (no bus, no such service,
// an error), the parent folder is opened with the desktop's default handler instead.
class FileManagerRevealer final : public QObject, public FolderRevealer {
public:
    explicit FileManagerRevealer(QObject* parent = nullptr);
    void reveal(const std::filesystem::path& folder) override;
};

}  // namespace quorvel
