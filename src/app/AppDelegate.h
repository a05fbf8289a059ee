#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/AppPorts.h"
#include "app/CoalescedReaction.h"
#include "app/LoginItem.h"
#include "app/StatusItemView.h"
#include "app/UpdateController.h"
#include "core/Observable.h"
#include "core/OwnerThread.h"

namespace quorvel {

class AppDelegate;

struct AppDelegateDependencies {
    StartupHooks startup;
    RecorderPort* recorder = nullptr;
    ProcessorPort* processor = nullptr;
    DictationPort* dictation = nullptr;
    LiveAnswersPort* liveAnswers = nullptr;
    ShortcutPort* shortcuts = nullptr;
    WindowPort* windows = nullptr;
    LoginItem* loginItem = nullptr;
    std::function<void(const std::string&)> copyText;  // clears the clipboard and writes plain text
    std::function<std::unique_ptr<StatusItemView>(AppDelegate&)> makeStatusItem;
    std::function<std::shared_ptr<UpdaterDriver>()> makeUpdater;
    std::function<bool(const char*)> environmentHas;
    std::function<Date()> now;
};

// The application's start-up, its status item and menu, the global-shortcut handlers and the answer to
// "may the application quit now?". Main thread only; lives for the life of the process.
class AppDelegate {
public:
    static constexpr const char* kDictateSlot = "dictate";
    static constexpr const char* kToggleDictationSlot = "toggleDictation";
    static constexpr const char* kToggleMeetingSlot = "toggleMeeting";

    explicit AppDelegate(AppDelegateDependencies dependencies);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    void applicationDidFinishLaunching();

    // Status item and menu.
    void setUpStatusItem();
    void refreshMenu();
    void refreshStatusIcon();
    void recorderStateChanged();
    std::optional<std::string> elapsedText() const;
    void menuWillOpen();
    void menuDidClose();

    // Menu actions.
    void toggleRecording();
    void openMeetings();
    void openSettings();
    void checkForUpdates();
    void copyLastDictation();
    void toggleLaunchAtLogin();

    void toggleMeeting();

    // Quitting: `now` allows it at once; `later` means `reply` is called once the recorder has saved.
    enum class TerminateReply { now, later };
    TerminateReply applicationShouldTerminate(std::function<void()> reply);

    UpdateController* updateController() const { return updates_.get(); }
    bool hasElapsedTimer() const { return timerGeneration_ != 0; }
    StatusInputs statusInputs() const;

private:
    void registerShortcutHandlers();
    void refreshKeyEquivalents();
    void startElapsedTimer();
    void scheduleTick(std::uint64_t generation);

    AppDelegateDependencies deps_;
    std::unique_ptr<StatusItemView> statusItem_;
    std::unique_ptr<UpdateController> updates_;
    CoalescedReaction recorderReaction_;
    CoalescedReaction updateReaction_;
    Subscription recorderWatch_;
    Subscription updateWatch_;
    Subscription recordShortcutWatch_;
    Subscription dictateShortcutWatch_;
    std::uint64_t timerGeneration_ = 0;  // 0: no timer
    std::uint64_t nextGeneration_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Shortcut changes are settings writes, observed on the writer's thread.
    OwnerThreadGuard guard_;
};

}  // namespace quorvel
