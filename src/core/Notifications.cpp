#include "core/Notifications.h"

#include "core/Installed.h"

#include "core/Logger.h"
#include "core/Uuid.h"

namespace quorvel {

namespace {

const Logger& log() {
    static Logger l("Notifications");
    return l;
}

}  // namespace

void setNotifier(std::shared_ptr<Notifier> notifier) { installed<Notifier>().set(std::move(notifier)); }

std::shared_ptr<Notifier> currentNotifier() { return installed<Notifier>().get(); }

Task<void> postNotification(std::string title, std::string body, bool sound) {
    NotificationRequest request{Uuid::random().string(), std::move(title), std::move(body), sound};
    auto posting = onBackground([request]() -> std::string {
        auto notifier = currentNotifier();
        if (!notifier) return "No notification service is available.";
        try {
            notifier->add(request);
            return {};
        } catch (const std::exception& e) {
            return e.what();
        }
    });
    std::string failure = co_await posting;
    if (!failure.empty()) log().error("Failed to post notification: %s", priv(failure));
}

void notifyUser(std::string title, std::string body, bool sound) {
    spawnOn(backgroundExecutor(), [title = std::move(title), body = std::move(body), sound] {
        return postNotification(title, body, sound);
    });
}

Task<void> requestNotificationPermission() {
    struct Answer {
        bool granted = false;
        std::string error;
    };
    Answer answer = co_await onBackground([]() -> Answer {
        auto notifier = currentNotifier();
        if (!notifier) return {false, "No notification service is available."};
        try {
            return {notifier->requestAuthorization(), {}};
        } catch (const std::exception& e) {
            return {false, e.what()};
        }
    });
    if (answer.error.empty())
        log().info("Notification permission granted: %{bool}d", pub(answer.granted));
    else
        log().error("Notification permission error: %s", priv(answer.error));
}

}  // namespace quorvel
