#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/AppPorts.h"
#include "app/UpdaterDriver.h"
#include "core/Observable.h"

namespace quorvel {

// Announces updates found by scheduled checks gently (a badge and a menu entry instead of a window) and
// holds back the relaunch that installs an update while a meeting records or waits for processing.
// Main thread only.
class UpdateController final : public UpdaterDelegate {
public:
    UpdateController(RecorderPort& recorder, ProcessorPort& processor);
    ~UpdateController() override;

    Observable<bool> updateAvailable{false};
    std::shared_ptr<UpdaterDriver> controller;

    bool supportsGentleReminders() const override { return true; }
    bool shouldShowScheduledUpdate(const UpdateItem&, bool) override { return false; }
    void willShowUpdate(const UpdateItem& item, bool handledByUpdater) override;
    void updateNoticed() override;
    bool postponeRelaunchIfBusy(const UpdateItem& item, std::function<void()> relaunch) override;
    void updateCheckFailed(const std::string& description) override;

    bool isMeetingBusy() const;
    void relaunchWhenMeetingEnds();
    bool hasPendingRelaunch() const { return static_cast<bool>(pendingRelaunch_); }

private:
    RecorderPort& recorder_;
    ProcessorPort& processor_;
    std::function<void()> pendingRelaunch_;
    // One-shot tracking of "busy": both subscriptions go at the first change.
    Subscription recorderWatch_;
    Subscription processorWatch_;
    bool tracking_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quorvel
