#pragma once

#include "app/AppPorts.h"
#include <memory>

#include "core/GlobalShortcuts.h"

namespace quorvel {

// The delegate's view of the application's global shortcuts, which it owns: they are given back when it goes.
class GlobalShortcutsPort final : public ShortcutPort {
public:
    explicit GlobalShortcutsPort(std::unique_ptr<GlobalShortcuts> shortcuts)
        : owned_(std::move(shortcuts)), shortcuts_(*owned_) {}

    void onKeyDown(const std::string& slot, std::function<void()> handler) override {
        shortcuts_.onKeyDown(slot, std::move(handler));
    }
    void onKeyUp(const std::string& slot, std::function<void()> handler) override {
        shortcuts_.onKeyUp(slot, std::move(handler));
    }
    void suspend(const std::string& slot) override { shortcuts_.suspend({slot}); }
    void resume(const std::string& slot) override { shortcuts_.resume({slot}); }
    std::string keyEquivalent(const std::string& slot) const override {
        auto combination = shortcuts_.shortcut(slot);
        return combination ? combination->toString() : std::string();
    }
    // The slots themselves, for the Settings window's recorders.
    GlobalShortcuts& shortcuts() { return shortcuts_; }

    Subscription observeShortcut(const std::string& slot, std::function<void()> onChange) override {
        return shortcuts_.observe(slot, std::move(onChange));
    }

private:
    std::unique_ptr<GlobalShortcuts> owned_;
    GlobalShortcuts& shortcuts_;
};

}  // namespace quorvel
