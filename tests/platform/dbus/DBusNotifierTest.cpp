#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <systemd/sd-bus.h>
#include <thread>
#include <vector>

#include "core/Logger.h"
#include "core/Notifications.h"
#include "platform/linux/dbus/DBusNotifier.h"
#include "testing/LogCapture.h"
#include "testing/ManualExecutor.h"

using namespace quorvel;

namespace {

struct Received {
    std::string app, icon, summary, body;
    std::uint32_t replaces = 0;
    std::int32_t timeout = 0;
    std::vector<std::pair<std::string, std::string>> hints;  // key and a printed value
};

// A notification server of our own on the private session bus: it records what it is sent.
class FakeNotificationServer {
public:
    FakeNotificationServer() {
        if (sd_bus_open_user(&bus_) < 0) throw std::runtime_error("no session bus");
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &FakeNotificationServer::onNotify,
                          SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("GetServerInformation", "", "ssss", &FakeNotificationServer::onInfo,
                          SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END};
        if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                     vtable, this) < 0)
            throw std::runtime_error("vtable");
        if (sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) < 0) throw std::runtime_error("name taken");
        thread_ = std::thread([this] {
            while (!stop_) {
                int r = sd_bus_process(bus_, nullptr);
                if (r > 0) continue;
                sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~FakeNotificationServer() {
        stop_ = true;
        thread_.join();
        sd_bus_release_name(bus_, "org.freedesktop.Notifications");
        sd_bus_flush_close_unref(bus_);
    }
    std::vector<Received> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    static int onNotify(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* server = static_cast<FakeNotificationServer*>(self);
        Received r;
        const char *app, *icon, *summary, *body;
        sd_bus_message_read(m, "susss", &app, &r.replaces, &icon, &summary, &body);
        r.app = app, r.icon = icon, r.summary = summary, r.body = body;
        sd_bus_message_skip(m, "as");
        sd_bus_message_enter_container(m, 'a', "{sv}");
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key;
            sd_bus_message_read(m, "s", &key);
            char type;
            const char* contents;
            sd_bus_message_peek_type(m, &type, &contents);
            std::string value;
            sd_bus_message_enter_container(m, 'v', contents);
            if (std::string(contents) == "s") {
                const char* s;
                sd_bus_message_read(m, "s", &s);
                value = s;
            } else if (std::string(contents) == "b") {
                int b;
                sd_bus_message_read(m, "b", &b);
                value = b ? "true" : "false";
            } else {
                sd_bus_message_skip(m, contents);
            }
            sd_bus_message_exit_container(m);
            sd_bus_message_exit_container(m);
            r.hints.emplace_back(key, value);
        }
        sd_bus_message_exit_container(m);
        sd_bus_message_read(m, "i", &r.timeout);
        std::uint32_t id;
        {
            std::lock_guard lock(server->mutex_);
            server->received_.push_back(r);
            id = static_cast<std::uint32_t>(server->received_.size());
        }
        return sd_bus_reply_method_return(m, "u", id);
    }
    static int onInfo(sd_bus_message* m, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(m, "ssss", "fake", "quorvel-tests", "1", "1.2");
    }

    sd_bus* bus_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Received> received_;
};

std::string hint(const Received& r, const std::string& key) {
    for (auto& [k, v] : r.hints)
        if (k == key) return v;
    return "<absent>";
}

struct DBusNotifierTest : ::testing::Test {
    void SetUp() override {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under tools/test-services";
    }
};

}  // namespace

TEST_F(DBusNotifierTest, PostsTitleBodyAndSoundChoiceToTheServer) {
    FakeNotificationServer server;
    DBusNotifier notifier;
    EXPECT_TRUE(notifier.requestAuthorization());
    notifier.add({"A", "Meeting Notes Ready", "Your notes for 10:00 are ready.", true});
    notifier.add({"B", "Microphone Lost", "Dictation stopped.", false});
    auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].app, "Quorvel");
    EXPECT_EQ(got[0].summary, "Meeting Notes Ready");
    EXPECT_EQ(got[0].body, "Your notes for 10:00 are ready.");
    EXPECT_EQ(got[0].replaces, 0u);  // every call is a new notification
    EXPECT_EQ(got[0].timeout, -1);
    EXPECT_EQ(hint(got[0], "sound-name"), "message-new-instant");
    EXPECT_EQ(hint(got[0], "suppress-sound"), "<absent>");
    EXPECT_EQ(hint(got[0], "desktop-entry"), "app.quorvel.Quorvel");
    EXPECT_EQ(hint(got[1], "sound-name"), "<absent>");
    EXPECT_EQ(hint(got[1], "suppress-sound"), "true");
}

TEST_F(DBusNotifierTest, ThroughPostNotificationTwoEqualCallsAreTwoNotifications) {
    FakeNotificationServer server;
    setNotifier(std::make_shared<DBusNotifier>());
    ManualExecutor exec;
    ScopedMainExecutor scope(exec);
    for (int i = 0; i < 2; ++i) {
        auto t = postNotification("Recording Didn't Start", "Same body", false);
        ASSERT_TRUE(exec.runUntil([&] { return t.isDone(); }));
    }
    setNotifier(nullptr);
    auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].summary, "Recording Didn't Start");
}

TEST_F(DBusNotifierTest, WithoutAServerPostingFailsQuietlyAndIsLogged) {
    // No server owns the name here; the bus has no activatable notification service either.
    DBusNotifier notifier;
    EXPECT_THROW(notifier.add({"C", "t", "b", false}), NotificationServiceUnavailable);
    EXPECT_THROW(notifier.requestAuthorization(), NotificationServiceUnavailable);

    LogCapture capture;
    setNotifier(std::make_shared<DBusNotifier>());
    ManualExecutor exec;
    ScopedMainExecutor scope(exec);
    auto t = postNotification("t", "b", false);
    ASSERT_TRUE(exec.runUntil([&] { return t.isDone(); }));
    setNotifier(nullptr);
    EXPECT_FALSE(t.failed());
    // A desktop without a notification service is a normal one: said at info level, not as an error.
    EXPECT_TRUE(capture.contains("Notifications are not shown", "Notifications"));
    EXPECT_FALSE(capture.contains("Failed to post notification", "Notifications"));
}
