#pragma once

#include <filesystem>
#include <string>

#include "app/LoginItem.h"

namespace quorvel {

// Launch at login as an XDG autostart entry: "<config>/autostart/<application id>.desktop". An entry the
// user or the desktop switched off (Hidden=true, X-GNOME-Autostart-enabled=false) counts as not registered.
class XdgAutostartLoginItem final : public LoginItem {
public:
    // `executable`: what the entry runs.
    XdgAutostartLoginItem(std::filesystem::path autostartDirectory, std::filesystem::path executable);
    // $XDG_CONFIG_HOME/autostart and this process's executable.
    static XdgAutostartLoginItem forCurrentUser();

    Status status() const override;
    void registerItem() override;
    void unregisterItem() override;

    const std::filesystem::path& entryPath() const { return entry_; }
    // The Exec value that runs `executable` with no arguments (quoted as the desktop-entry format asks).
    static std::string execValue(const std::filesystem::path& executable);

private:
    std::filesystem::path entry_;
    std::filesystem::path executable_;
};

}  // namespace quorvel
