#include "app/AppDelegate.h"

#include <chrono>

#include "core/Logger.h"
#include "core/async/Executor.h"
#include "core/async/Task.h"

namespace quorvel {

namespace {

const Logger& log() {
    static Logger l("AppDelegate");
    return l;
}

constexpr auto kClockInterval = std::chrono::seconds(1);

}  // namespace

AppDelegate::AppDelegate(AppDelegateDependencies dependencies)
    : deps_(std::move(dependencies)), recorderReaction_([this] { recorderStateChanged(); }), updateReaction_([this] {
          refreshStatusIcon();
          refreshMenu();
      }) {
    if (!deps_.now) deps_.now = [] { return std::chrono::system_clock::now(); };
}

AppDelegate::~AppDelegate() { *alive_ = false; }

void AppDelegate::applicationDidFinishLaunching() {
    // 1. A test host process brings nothing up.
    if (deps_.environmentHas && deps_.environmentHas("XCTestConfigurationFilePath")) return;
    // 2. Meetings, cut-off ones marked interrupted.
    if (deps_.startup.loadMeetings) deps_.startup.loadMeetings();
    // 3. Stale download files, off the main thread; nothing waits for it.
    if (auto reclaim = deps_.startup.reclaimOrphanedDownloads) backgroundExecutor().post(std::move(reclaim));
    // 4.
    if (deps_.startup.installMemoryPressureHandler) deps_.startup.installMemoryPressureHandler();
    // 5.
    if (auto ask = deps_.startup.requestNotificationPermission) spawn(std::move(ask));
    // 6.
    setUpStatusItem();
    // 7. The first picture came from step 6: reactions start with the next change.
    recorderWatch_ = deps_.recorder->observeState([this] { recorderReaction_.changed(); });
    // 8.
    updates_ = std::make_unique<UpdateController>(*deps_.recorder, *deps_.processor);
    updates_->controller = deps_.makeUpdater ? deps_.makeUpdater() : std::make_shared<NullUpdaterDriver>();
    updates_->controller->start(*updates_);
    // 9.
    updateWatch_ = updates_->updateAvailable.observe([this](const bool&) { updateReaction_.changed(); });
    // 10.
    registerShortcutHandlers();
}

void AppDelegate::registerShortcutHandlers() {
    ShortcutPort& shortcuts = *deps_.shortcuts;
    DictationPort* dictation = deps_.dictation;
    shortcuts.onKeyDown(kDictateSlot, [dictation] { dictation->start(false); });
    shortcuts.onKeyUp(kDictateSlot, [dictation] { dictation->stop(); });
    shortcuts.onKeyUp(kToggleDictationSlot, [dictation] {
        if (dictation->isRunning()) dictation->stop();
        else dictation->start(true);
    });
    shortcuts.onKeyUp(kToggleMeetingSlot, [this] { toggleMeeting(); });
}

void AppDelegate::toggleMeeting() { deps_.recorder->toggle(); }

// --- Status item and menu

void AppDelegate::setUpStatusItem() {
    if (deps_.makeStatusItem) statusItem_ = deps_.makeStatusItem(*this);
    if (deps_.shortcuts) {
        recordShortcutWatch_ = deps_.shortcuts->observeShortcut(kToggleMeetingSlot,
                                                                guard_.whileAlive([this] { refreshKeyEquivalents(); }));
        dictateShortcutWatch_ =
            deps_.shortcuts->observeShortcut(kDictateSlot, guard_.whileAlive([this] { refreshKeyEquivalents(); }));
    }
    refreshKeyEquivalents();
    refreshMenu();
    refreshStatusIcon();
}

void AppDelegate::refreshKeyEquivalents() {
    if (!statusItem_ || !deps_.shortcuts) return;
    statusItem_->setKeyEquivalents(deps_.shortcuts->keyEquivalent(kToggleMeetingSlot),
                                   deps_.shortcuts->keyEquivalent(kDictateSlot));
}

StatusInputs AppDelegate::statusInputs() const {
    StatusInputs in;
    in.recorder = deps_.recorder->state();
    in.startedAt = deps_.recorder->startedAt();
    in.now = deps_.now();
    in.updateAvailable = updates_ && updates_->updateAvailable.get();
    in.launchAtLogin = deps_.loginItem && deps_.loginItem->status() == LoginItem::Status::enabled;
    in.hasLastDictation = deps_.dictation && deps_.dictation->lastDictation().has_value();
    return in;
}

void AppDelegate::refreshMenu() {
    if (!statusItem_) return;
    statusItem_->showMenu(StatusPresenter::menu(statusInputs()));
}

void AppDelegate::refreshStatusIcon() {
    if (!statusItem_) return;
    statusItem_->showIcon(StatusPresenter::icon(statusInputs()));
}

std::optional<std::string> AppDelegate::elapsedText() const {
    return StatusPresenter::elapsedText(deps_.recorder->startedAt(), deps_.now());
}

void AppDelegate::recorderStateChanged() {
    const RecorderPhase phase = deps_.recorder->state().phase;
    if (phase == RecorderPhase::recording && !hasElapsedTimer() && deps_.liveAnswers) deps_.liveAnswers->prepare();
    if (phase == RecorderPhase::idle && deps_.liveAnswers) deps_.liveAnswers->reset();
    if (phase != RecorderPhase::recording) timerGeneration_ = 0;
    else if (!hasElapsedTimer()) startElapsedTimer();
    refreshStatusIcon();
    refreshMenu();
}

void AppDelegate::startElapsedTimer() {
    timerGeneration_ = ++nextGeneration_;
    scheduleTick(timerGeneration_);
}

void AppDelegate::scheduleTick(std::uint64_t generation) {
    std::weak_ptr<bool> alive = alive_;
    mainExecutor().postAfter(kClockInterval, [this, alive, generation] {
        auto a = alive.lock();
        if (!a || !*a || timerGeneration_ != generation) return;
        refreshStatusIcon();
        scheduleTick(generation);
    });
}

void AppDelegate::menuWillOpen() {
    if (deps_.shortcuts) deps_.shortcuts->suspend(kToggleMeetingSlot);
    refreshMenu();
}

void AppDelegate::menuDidClose() {
    if (deps_.shortcuts) deps_.shortcuts->resume(kToggleMeetingSlot);
}

// --- Menu actions

void AppDelegate::toggleRecording() {
    if (deps_.recorder->state().phase == RecorderPhase::idle && deps_.windows) deps_.windows->showMeetingsWindow();
    deps_.recorder->toggle();
}

void AppDelegate::openMeetings() {
    if (deps_.windows) deps_.windows->showMeetingsWindow();
}

void AppDelegate::openSettings() {
    if (deps_.windows) deps_.windows->showSettingsWindow();
}

void AppDelegate::checkForUpdates() {
    if (updates_ && updates_->controller) updates_->controller->checkForUpdates();
}

void AppDelegate::copyLastDictation() {
    if (!deps_.dictation || !deps_.copyText) return;
    if (auto text = deps_.dictation->lastDictation()) deps_.copyText(*text);
}

void AppDelegate::toggleLaunchAtLogin() {
    if (deps_.loginItem) {
        try {
            if (deps_.loginItem->status() == LoginItem::Status::enabled) deps_.loginItem->unregisterItem();
            else deps_.loginItem->registerItem();
        } catch (const std::exception& e) {
            log().error("Failed to toggle login item: %s", priv(std::string(e.what())));
        }
    }
    refreshMenu();
}

// --- Quitting

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate(std::function<void()> reply) {
    if (deps_.recorder->state().phase == RecorderPhase::idle) return TerminateReply::now;
    RecorderPort* recorder = deps_.recorder;
    spawnOn(mainExecutor(), [recorder, reply = std::move(reply)]() -> Task<void> {
        co_await recorder->stopForTermination();
        reply();
    });
    return TerminateReply::later;
}

}  // namespace quorvel
