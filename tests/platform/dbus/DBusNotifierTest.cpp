#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/Logger.h"
#include "core/Notifications.h"
#include "fakes/platform/FakeNotificationServer.h"
#include "platform/linux/dbus/DBusNotifier.h"
#include "testing/LogCapture.h"
#include "testing/ManualExecutor.h"

using namespace quorvel;

namespace {

std::string hint(const FakeNotificationServer::Received& r, const std::string& key) {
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
