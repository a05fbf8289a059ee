#include <gtest/gtest.h>

#include <algorithm>

#include "desktop-targets/TargetProcess.h"
#include "platform/linux/x11/X11Workspace.h"

namespace quorvel {
namespace {

using quorvel::testing::TargetProcess;
using quorvel::testing::waitUntil;

bool hasIdentity(const RunningApplication& app, const std::string& name) {
    return std::find(app.identities.begin(), app.identities.end(), name) != app.identities.end();
}

TEST(X11Workspace, FollowsTheActiveWindowAndNamesItsApplication) {
    const std::string missing = quorvel::testing::missingDesktop();
    ASSERT_TRUE(missing.empty()) << missing;
    auto workspace = X11Workspace::open();
    ASSERT_TRUE(workspace);

    auto gtk = TargetProcess::start("gtk_text_target");
    ASSERT_TRUE(gtk && gtk->waitForStart());
    ASSERT_TRUE(waitUntil([&] { return workspace->frontmostApplicationPID() == gtk->pid(); }));
    auto app = workspace->runningApplication(gtk->pid());
    ASSERT_TRUE(app);
    EXPECT_TRUE(app->isActive);
    EXPECT_TRUE(hasIdentity(*app, "gtk_text_target")) << "process name";
    EXPECT_TRUE(hasIdentity(*app, "Gtk_text_target")) << "X11 class";

    auto qt = TargetProcess::start("qt_text_target");
    ASSERT_TRUE(qt && qt->waitForStart());
    ASSERT_TRUE(waitUntil([&] { return workspace->frontmostApplicationPID() == qt->pid(); }));
    EXPECT_FALSE(workspace->runningApplication(gtk->pid())->isActive);

    const pid_t gone = qt->pid();
    qt->stop();
    EXPECT_FALSE(workspace->runningApplication(gone)) << "no such process";
    // The window that had the focus is gone: whatever is in front now, asking must not fail.
    EXPECT_TRUE(waitUntil([&] { return workspace->frontmostApplicationPID() != gone; }));
}

}  // namespace
}  // namespace quorvel
