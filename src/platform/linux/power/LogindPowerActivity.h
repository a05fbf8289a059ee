#pragma once

#include <memory>
#include <optional>
#include <string>

#include "meetings/PowerActivity.h"

namespace quorvel {

// A logind inhibitor lock ("sleep:idle", mode "block") held for as long as the token lives:
// org.freedesktop.login1.Manager.Inhibit returns a file descriptor, and closing it ends the lock.
// Where logind can't be reached the reason is logged and the token holds nothing.
class LogindPowerActivity final : public PowerActivity {
public:
    // `busAddress` empty: the system bus.
    explicit LogindPowerActivity(std::optional<std::string> busAddress = std::nullopt, std::string who = "Quorvel");

    std::unique_ptr<Token> begin(const std::string& reason) override;

private:
    std::optional<std::string> busAddress_;
    std::string who_;
};

}  // namespace quorvel
