#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "dictation/KeyInjector.h"
#include "platform/linux/x11/X11Connection.h"

namespace quorvel {

// Synthetic keys through XTest. Characters that the keyboard map lacks are typed through spare
// keycodes bound on the fly; a spare is rebound only once every application had time to read
// the key it last sent, since toolkits resolve keycodes against the map they hold at that time.
class X11KeyInjector final : public KeyInjector {
public:
    struct Timing {
        std::chrono::milliseconds settleAfterRemap{40};  // let clients take in the new map
        std::chrono::milliseconds spareReuse{500};       // a spare's last key must be read by then
    };

    // Null without an X display or the XTEST extension.
    static std::shared_ptr<X11KeyInjector> open(const char* displayName = nullptr);
    static std::shared_ptr<X11KeyInjector> open(const char* displayName, Timing timing);
    ~X11KeyInjector() override;  // unbinds the spares

    bool typeString(std::string_view text) override;
    bool postKeyPress(Key key, uint32_t flags) override;
    uint32_t currentModifiers() override;

    std::size_t spareCount() const { return spares_.size(); }

private:
    struct Spare {
        KeyCode code = 0;
        KeySym bound = NoSymbol;
        std::chrono::steady_clock::time_point lastUsed{};
        bool inBatch = false;
    };
    struct Stroke {
        KeyCode code;
        bool shift;
    };

    X11KeyInjector(std::unique_ptr<X11Connection> c, Timing timing);
    void findSpares();
    std::optional<Stroke> onKeymap(KeySym sym);
    Spare* spareFor(KeySym sym);
    void bindAndType(std::vector<Stroke>& strokes, std::vector<Spare*>& toBind, std::unique_lock<std::mutex>& lock);
    void writeSpareMap(const std::vector<Spare*>& changed);
    void tap(KeyCode code, bool shift);

    std::unique_ptr<X11Connection> x_;
    // One string or keystroke at a time, held across its waits; the connection's own lock is
    // held only while talking to the server.
    std::mutex typingMutex_;
    Timing timing_;
    int minCode_ = 8, maxCode_ = 255, perCode_ = 0;
    std::vector<KeySym> keymap_;
    std::vector<Spare> spares_;
};

}  // namespace quorvel
