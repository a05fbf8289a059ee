#include <gtest/gtest.h>

#include "app/UpdateController.h"
#include "core/Logger.h"
#include "fakes/FakeNotifier.h"
#include "fakes/app/FakeAppPorts.h"
#include "testing/LogCapture.h"
#include "testing/ManualExecutor.h"

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

struct UpdateControllerTest : ::testing::Test {
    ManualExecutor main;
    ScopedMainExecutor scope{main};
    ScopedFakeNotifier notifier;
    FakeRecorder recorder;
    FakeProcessor processor;
    UpdateController controller{recorder, processor};
    int relaunches = 0;
    UpdateItem item{"0.2.0", "https://example.invalid/quorvel"};

    // Notifications are posted on the background pool: waits until `expected` have arrived (or a while).
    std::size_t posted(std::size_t expected) {
        main.runUntil([&] { return notifier->posted().size() >= expected; }, expected ? 10s : 200ms);
        return notifier->posted().size();
    }
};

TEST_F(UpdateControllerTest, ScheduledFindsAreAnnouncedGently) {
    EXPECT_TRUE(controller.supportsGentleReminders());
    EXPECT_FALSE(controller.shouldShowScheduledUpdate(item, true));
    EXPECT_FALSE(controller.shouldShowScheduledUpdate(item, false));
    controller.willShowUpdate(item, true);
    EXPECT_FALSE(controller.updateAvailable.get()) << "the updater shows this one itself";
    controller.willShowUpdate(item, false);
    EXPECT_TRUE(controller.updateAvailable.get());
    controller.updateNoticed();
    EXPECT_FALSE(controller.updateAvailable.get());
}

TEST_F(UpdateControllerTest, RelaunchesAtOnceWhenNothingIsBusy) {
    EXPECT_FALSE(controller.postponeRelaunchIfBusy(item, [&] { ++relaunches; }));
    EXPECT_EQ(relaunches, 0) << "the updater relaunches itself";
    EXPECT_EQ(posted(0), 0u);
}

TEST_F(UpdateControllerTest, RelaunchWaitsForRecordingAndItsProcessing) {
    LogCapture logs;
    recorder.set(RecorderPhase::recording);
    EXPECT_TRUE(controller.postponeRelaunchIfBusy(item, [&] { ++relaunches; }));
    EXPECT_TRUE(logs.contains("Update 0.2.0 waits for the meeting to finish"));
    EXPECT_EQ(posted(1), 1u);
    EXPECT_EQ(notifier->posted()[0].title, "Update waits for your meeting");
    EXPECT_EQ(notifier->posted()[0].body, "Quorvel restarts to install it once the meeting is finished.");
    EXPECT_FALSE(notifier->posted()[0].sound);

    recorder.set(RecorderPhase::stopping);
    processor.queued = 1;  // the stop queued the meeting
    recorder.set(RecorderPhase::idle);
    main.runUntilIdle();
    EXPECT_EQ(relaunches, 0) << "the queued meeting is still to be processed";
    processor.queued = 0;
    main.runUntilIdle();
    EXPECT_EQ(relaunches, 1);
    EXPECT_TRUE(logs.contains("Meeting finished; relaunching to install the update"));
    EXPECT_FALSE(controller.hasPendingRelaunch());
    processor.queued = 1;
    processor.queued = 0;
    main.runUntilIdle();
    EXPECT_EQ(relaunches, 1);
}

TEST_F(UpdateControllerTest, ProcessingAloneAlsoHoldsTheRelaunch) {
    processor.queued = 1;
    EXPECT_TRUE(controller.isMeetingBusy());
    EXPECT_TRUE(controller.postponeRelaunchIfBusy(item, [&] { ++relaunches; }));
    EXPECT_EQ(posted(1), 1u);
    processor.queued = 0;
    main.runUntilIdle();
    EXPECT_EQ(relaunches, 1);
}

TEST_F(UpdateControllerTest, ASecondPostponementReplacesTheCallbackAndRelaunchesOnce) {
    int first = 0, second = 0;
    recorder.set(RecorderPhase::recording);
    EXPECT_TRUE(controller.postponeRelaunchIfBusy(item, [&] { ++first; }));
    EXPECT_TRUE(controller.postponeRelaunchIfBusy(item, [&] { ++second; }));
    EXPECT_EQ(posted(2), 2u);
    recorder.set(RecorderPhase::idle);
    main.runUntilIdle();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST_F(UpdateControllerTest, AFailedCheckIsOnlyLogged) {
    LogCapture logs;
    controller.willShowUpdate(item, false);
    controller.updateCheckFailed("The feed could not be reached.");
    EXPECT_TRUE(logs.contains("Update check failed: The feed could not be reached.", "Updates"));
    EXPECT_TRUE(controller.updateAvailable.get());
    EXPECT_FALSE(controller.hasPendingRelaunch());
}

TEST_F(UpdateControllerTest, PendingObservationDoesNothingOnceTheControllerIsGone) {
    auto gone = std::make_unique<UpdateController>(recorder, processor);
    recorder.set(RecorderPhase::recording);
    EXPECT_TRUE(gone->postponeRelaunchIfBusy(item, [&] { ++relaunches; }));
    EXPECT_EQ(posted(1), 1u);
    gone.reset();
    recorder.set(RecorderPhase::idle);
    main.runUntilIdle();
    EXPECT_EQ(relaunches, 0);
}

}  // namespace
