#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "core/async/Task.h"

namespace quorvel {

struct NotificationRequest {
    std::string identifier;  // a new UUID for every request
    std::string title;
    std::string body;
    bool sound = false;  // the default notification sound, or none
};

class NotificationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// No notification service runs (or there is no session bus): a normal state of many desktops.
class NotificationServiceUnavailable : public NotificationError {
public:
    using NotificationError::NotificationError;
};

// The desktop's notification service. Calls block; they throw NotificationError on failure.
class Notifier {
public:
    virtual ~Notifier() = default;
    virtual void add(const NotificationRequest& request) = 0;
    // Whether notifications with alerts and sounds may be shown.
    virtual bool requestAuthorization() = 0;
};

void setNotifier(std::shared_ptr<Notifier> notifier);
std::shared_ptr<Notifier> currentNotifier();

// Posts one notification at once, on the background pool. Never fails towards the caller: a failure is logged.
// Callers don't wait: spawn([=] { return postNotification(title, body, sound); });
Task<void> postNotification(std::string title, std::string body, bool sound);
// The fire-and-forget form every caller uses.
void notifyUser(std::string title, std::string body, bool sound);

// Asks once at launch; the answer is only logged. A missing service is said once, at info level.
Task<void> requestNotificationPermission();

}  // namespace quorvel
