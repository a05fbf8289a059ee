#pragma once

// What the application delegate needs of the components it wires together. Each is a narrow view of a
// shared component (the meeting recorder, the dictation controller, ...) so the delegate can be driven
// by fakes in tests; the adapters over the real components are made once, at start-up.

#include <functional>
#include <optional>
#include <string>

#include "core/Json.h"
#include "core/Observable.h"
#include "core/async/Task.h"

namespace quorvel {

enum class RecorderPhase { idle, starting, recording, stopping };

// The meeting recorder's state: `progress` is the step being prepared while starting.
struct RecorderStatus {
    RecorderPhase phase = RecorderPhase::idle;
    std::string progress;
    bool operator==(const RecorderStatus&) const = default;
};

class RecorderPort {
public:
    virtual ~RecorderPort() = default;
    virtual RecorderStatus state() const = 0;
    virtual std::optional<Date> startedAt() const = 0;
    virtual void toggle() = 0;
    // Waits for a start or stop in progress, then stops a recording meeting without processing.
    virtual Task<void> stopForTermination() = 0;
    // Called after each change of the state.
    [[nodiscard]] virtual Subscription observeState(std::function<void()> onChange) = 0;
};

class ProcessorPort {
public:
    virtual ~ProcessorPort() = default;
    // A meeting waits for processing or is being processed.
    virtual bool hasWork() const = 0;
    [[nodiscard]] virtual Subscription observeProgress(std::function<void()> onChange) = 0;
};

class DictationPort {
public:
    virtual ~DictationPort() = default;
    virtual void start(bool toggled) = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    virtual std::optional<std::string> lastDictation() const = 0;
};

class LiveAnswersPort {
public:
    virtual ~LiveAnswersPort() = default;
    virtual void prepare() = 0;
    virtual void reset() = 0;
};

// The global-shortcut slots: "dictate", "toggleDictation", "toggleMeeting".
class ShortcutPort {
public:
    virtual ~ShortcutPort() = default;
    virtual void onKeyDown(const std::string& slot, std::function<void()> handler) = 0;
    virtual void onKeyUp(const std::string& slot, std::function<void()> handler) = 0;
    virtual void suspend(const std::string& slot) = 0;
    virtual void resume(const std::string& slot) = 0;
    // The slot's shortcut as a key-sequence text ("Ctrl+Shift+M"); empty when the slot has none.
    virtual std::string keyEquivalent(const std::string& slot) const = 0;
    [[nodiscard]] virtual Subscription observeShortcut(const std::string& slot, std::function<void()> onChange) = 0;
};

class WindowPort {
public:
    virtual ~WindowPort() = default;
    virtual void showMeetingsWindow() = 0;
    virtual void showSettingsWindow() = 0;
};

// The work of start-up steps 2 to 5 that belongs to other components.
struct StartupHooks {
    std::function<void()> loadMeetings;
    std::function<void()> reclaimOrphanedDownloads;      // runs on the background pool
    std::function<void()> installMemoryPressureHandler;  // under the model service's lock
    std::function<Task<void>()> requestNotificationPermission;
};

}  // namespace quorvel
