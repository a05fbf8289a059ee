#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/AppPorts.h"
#include "app/LoginItem.h"
#include "app/StatusItemView.h"
#include "app/UpdaterDriver.h"
#include "core/Observable.h"

namespace quorvel {

// Each fake appends what it was asked to one shared journal, so tests can check the order of calls.
using CallJournal = std::vector<std::string>;

class FakeRecorder final : public RecorderPort {
public:
    explicit FakeRecorder(CallJournal* journal = nullptr) : journal_(journal) {}
    Observable<RecorderStatus> stateValue;
    std::optional<Date> started;
    int toggles = 0;
    int terminationStops = 0;
    // While set, stopForTermination waits until finishTermination() is called.
    bool holdTermination = false;

    RecorderStatus state() const override { return stateValue.get(); }
    std::optional<Date> startedAt() const override { return started; }
    void toggle() override {
        ++toggles;
        if (journal_) journal_->push_back("recorder.toggle");
    }
    Task<void> stopForTermination() override {
        ++terminationStops;
        if (journal_) journal_->push_back("recorder.stopForTermination");
        while (holdTermination) co_await sleepFor(std::chrono::milliseconds(10));
        stateValue = RecorderStatus{};
        started.reset();
    }
    Subscription observeState(std::function<void()> onChange) override {
        if (journal_) journal_->push_back("recorder.observeState");
        return stateValue.observe([onChange](const RecorderStatus&) { onChange(); });
    }
    void set(RecorderPhase phase, std::string progress = {}) {
        stateValue = RecorderStatus{phase, std::move(progress)};
    }

private:
    CallJournal* journal_;
};

class FakeProcessor final : public ProcessorPort {
public:
    Observable<int> queued{0};
    bool hasWork() const override { return queued.get() > 0; }
    Subscription observeProgress(std::function<void()> onChange) override {
        return queued.observe([onChange](const int&) { onChange(); });
    }
};

class FakeDictation final : public DictationPort {
public:
    explicit FakeDictation(CallJournal* journal) : journal_(journal) {}
    bool running = false;
    std::optional<std::string> last;
    void start(bool toggled) override {
        journal_->push_back(toggled ? "dictation.start(toggled)" : "dictation.start(held)");
        running = true;  // a running dictation ignores a second start, as the controller does
    }
    void stop() override {
        journal_->push_back("dictation.stop");
        running = false;
    }
    bool isRunning() const override { return running; }
    std::optional<std::string> lastDictation() const override { return last; }

private:
    CallJournal* journal_;
};

class FakeLiveAnswers final : public LiveAnswersPort {
public:
    int prepares = 0;
    int resets = 0;
    void prepare() override { ++prepares; }
    void reset() override { ++resets; }
};

class FakeShortcuts final : public ShortcutPort {
public:
    explicit FakeShortcuts(CallJournal* journal = nullptr) : journal_(journal) {}
    std::map<std::string, std::function<void()>> downs, ups;
    std::map<std::string, std::string> keys;
    std::map<std::string, Observable<int>> changes;
    std::vector<std::string> suspended;

    void onKeyDown(const std::string& slot, std::function<void()> handler) override {
        if (journal_) journal_->push_back("shortcuts.down:" + slot);
        downs[slot] = std::move(handler);
    }
    void onKeyUp(const std::string& slot, std::function<void()> handler) override {
        if (journal_) journal_->push_back("shortcuts.up:" + slot);
        ups[slot] = std::move(handler);
    }
    void suspend(const std::string& slot) override { suspended.push_back(slot); }
    void resume(const std::string& slot) override { std::erase(suspended, slot); }
    std::string keyEquivalent(const std::string& slot) const override {
        auto it = keys.find(slot);
        return it == keys.end() ? std::string() : it->second;
    }
    Subscription observeShortcut(const std::string& slot, std::function<void()> onChange) override {
        return changes[slot].observe([onChange](const int&) { onChange(); });
    }
    void rebind(const std::string& slot, std::string keys_) {
        keys[slot] = std::move(keys_);
        changes[slot].mutate([](int& n) { ++n; });
    }
    // A physical press and release of the slot's combination.
    void press(const std::string& slot) {
        if (auto it = downs.find(slot); it != downs.end()) it->second();
    }
    void release(const std::string& slot) {
        if (auto it = ups.find(slot); it != ups.end()) it->second();
    }

private:
    CallJournal* journal_;
};

class FakeWindows final : public WindowPort {
public:
    explicit FakeWindows(CallJournal* journal) : journal_(journal) {}
    void showMeetingsWindow() override { journal_->push_back("windows.meetings"); }
    void showSettingsWindow() override { journal_->push_back("windows.settings"); }

private:
    CallJournal* journal_;
};

class FakeLoginItem final : public LoginItem {
public:
    Status current = Status::notRegistered;
    bool failWrites = false;
    Status status() const override { return current; }
    void registerItem() override {
        if (failWrites) throw LoginItemError("refused");
        current = Status::enabled;
    }
    void unregisterItem() override {
        if (failWrites) throw LoginItemError("refused");
        current = Status::notRegistered;
    }
};

class FakeStatusItem final : public StatusItemView {
public:
    std::vector<MenuModel> menus;
    std::vector<IconModel> icons;
    std::string recordKeys, dictateKeys;
    void showMenu(const MenuModel& menu) override { menus.push_back(menu); }
    void showIcon(const IconModel& icon) override { icons.push_back(icon); }
    void setKeyEquivalents(const std::string& record, const std::string& dictate) override {
        recordKeys = record;
        dictateKeys = dictate;
    }
};

class FakeUpdaterDriver final : public UpdaterDriver {
public:
    UpdaterDelegate* delegate = nullptr;
    int userChecks = 0;
    void start(UpdaterDelegate& d) override { delegate = &d; }
    void checkForUpdates() override { ++userChecks; }
};

}  // namespace quorvel
