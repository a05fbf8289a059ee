#pragma once

#include <string>

#include "core/Notifications.h"

namespace quorvel {

// Desktop notifications through org.freedesktop.Notifications on the session bus.
// Each call opens its own connection: calls come from any pool thread and sd-bus connections are not shared.
class DBusNotifier final : public Notifier {
public:
    explicit DBusNotifier(std::string appName = "Quorvel", std::string desktopEntry = QUORVEL_BUNDLE_ID);

    void add(const NotificationRequest& request) override;
    // There is no permission to ask for on this desktop: notifications may be shown when a server answers.
    bool requestAuthorization() override;

private:
    std::string appName_;
    std::string desktopEntry_;
};

}  // namespace quorvel
