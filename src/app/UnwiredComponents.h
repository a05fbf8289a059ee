#pragma once

// The shortcuts where the X server has no XInput 2.1: none, so the menu shows no keys.

#include <map>
#include <string>

#include "app/AppPorts.h"
#include "core/Logger.h"

namespace quorvel {

class UnwiredShortcuts final : public ShortcutPort {
public:
    void onKeyDown(const std::string&, std::function<void()>) override {}
    void onKeyUp(const std::string&, std::function<void()>) override {}
    void suspend(const std::string&) override {}
    void resume(const std::string&) override {}
    std::string keyEquivalent(const std::string&) const override { return {}; }
    Subscription observeShortcut(const std::string&, std::function<void()>) override { return {}; }
};

}  // namespace quorvel
