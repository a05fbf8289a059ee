#include "core/Notifications.h"

#include <atomic>

#include "core/Installed.h"

#include "core/Logger.h"
#include "core/Uuid.h"

namespace quorvel {

namespace {

const Logger& log() {
    static Logger l("Notifications");
    return l;
}

// A desktop without a notification service is told once per run, not at every notification.
std::atomic<bool> toldUnavailable{false};

void tellUnavailable(const std::string& why) {
    if (toldUnavailable.exchange(true)) return;
    log().info("Notifications are not shown: %{public}s", pub(why));
}

struct Outcome {
    std::string failure;
    bool unavailable = false;
};

}  // namespace

void setNotifier(std::shared_ptr<Notifier> notifier) { installed<Notifier>().set(std::move(notifier)); }

std::shared_ptr<Notifier> currentNotifier() { return installed<Notifier>().get(); }

Task<void> postNotification(std::string title, std::string body, bool sound) {
    NotificationRequest request{Uuid::random().string(), std::move(title), std::move(body), sound};
    auto posting = onBackground([request]() -> Outcome {
        auto notifier = currentNotifier();
        if (!notifier) return {"No notification service is available.", false};
        try {
            notifier->add(request);
            return {};
        } catch (const NotificationServiceUnavailable& e) {
            return {e.what(), true};
        } catch (const std::exception& e) {
            return {e.what(), false};
        }
    });
    Outcome outcome = co_await posting;
    if (outcome.unavailable) tellUnavailable(outcome.failure);
    else if (!outcome.failure.empty()) log().error("Failed to post notification: %s", priv(outcome.failure));
}

void notifyUser(std::string title, std::string body, bool sound) {
    spawnOn(backgroundExecutor(),
            [title = std::move(title), body = std::move(body), sound] { return postNotification(title, body, sound); });
}

Task<void> requestNotificationPermission() {
    struct Answer {
        bool granted = false;
        std::string error;
        bool unavailable = false;
    };
    Answer answer = co_await onBackground([]() -> Answer {
        auto notifier = currentNotifier();
        if (!notifier) return {false, "No notification service is available."};
        try {
            return {notifier->requestAuthorization(), {}};
        } catch (const NotificationServiceUnavailable& e) {
            return {false, e.what(), true};
        } catch (const std::exception& e) {
            return {false, e.what()};
        }
    });
    if (answer.unavailable) tellUnavailable(answer.error);
    else if (answer.error.empty()) log().info("Notification permission granted: %{bool}d", pub(answer.granted));
    else log().error("Notification permission error: %s", priv(answer.error));
}

}  // namespace quorvel
