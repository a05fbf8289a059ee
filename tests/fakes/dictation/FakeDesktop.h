#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dictation/Accessibility.h"
#include "dictation/BlockingClock.h"
#include "dictation/KeyInjector.h"
#include "dictation/Workspace.h"
#include "fakes/dictation/FakeTextField.h"

namespace quorvel {

// The desktop as dictation sees it, in memory: applications with their focused fields, the
// frontmost one, held modifiers, synthetic keys that reach the frontmost field, and a virtual
// clock for blocking waits. Installs itself for its lifetime.
class FakeDesktop {
public:
    struct App {
        std::vector<std::string> identities;
        std::shared_ptr<FakeTextField> field;  // null: no focused element
    };
    struct KeyPress {
        Key key;
        uint32_t flags;
        bool operator==(const KeyPress&) const = default;
    };

    FakeDesktop() : state_(std::make_shared<State>()) {
        previousAccessibility_ = setAccessibility(std::make_shared<AX>(state_));
        previousWorkspace_ = setWorkspace(std::make_shared<WS>(state_));
        previousClock_ = setBlockingClock(std::make_shared<VirtualClock>(state_));
        setTypingEventSourceFactory([s = state_]() -> std::shared_ptr<KeyInjector> {
            if (!s->sourceAvailable) return nullptr;
            return std::make_shared<Keys>(s);
        });
    }
    ~FakeDesktop() {
        setAccessibility(previousAccessibility_);
        setWorkspace(previousWorkspace_);
        setBlockingClock(previousClock_);
        setTypingEventSourceFactory(nullptr);
    }
    FakeDesktop(const FakeDesktop&) = delete;
    FakeDesktop& operator=(const FakeDesktop&) = delete;

    std::shared_ptr<FakeTextField> addApp(int32_t pid, std::vector<std::string> identities = {"gedit"},
                                          const std::string& text = {}) {
        auto field = std::make_shared<FakeTextField>(text);
        std::lock_guard lock(state_->mutex);
        state_->apps[pid] = App{std::move(identities), field};
        return field;
    }
    void addAppWithoutFocus(int32_t pid, std::vector<std::string> identities = {"gedit"}) {
        std::lock_guard lock(state_->mutex);
        state_->apps[pid] = App{std::move(identities), nullptr};
    }
    // The next `lookups` lookups of a focused element find none (the focus away for a moment).
    void loseFocusForLookups(int lookups) {
        std::lock_guard lock(state_->mutex);
        state_->lookupsWithoutFocus = lookups;
    }
    void quitApp(int32_t pid) {
        std::lock_guard lock(state_->mutex);
        state_->apps.erase(pid);
        if (state_->frontmost == pid) state_->frontmost.reset();
    }
    void setFrontmost(std::optional<int32_t> pid) {
        std::lock_guard lock(state_->mutex);
        state_->frontmost = pid;
    }
    void setModifiers(uint32_t flags) {
        std::lock_guard lock(state_->mutex);
        state_->modifiers = flags;
    }
    // Whether the typing event source can be made (checked when it is first asked for).
    void setSourceAvailable(bool available) { state_->sourceAvailable = available; }
    // Typing fails from the n-th piece on (0: the first).
    void failTypingFromPiece(std::size_t n) {
        std::lock_guard lock(state_->mutex);
        state_->failFromPiece = n;
    }

    // While held, typing a piece waits (on the typing thread) until released, at most 2 s.
    void holdTyping(bool held) {
        {
            std::lock_guard lock(state_->mutex);
            state_->typingHeld = held;
        }
        state_->typingReleased.notify_all();
    }
    // The held modifiers read as released after this many more reads of them.
    void releaseModifiersAfterReads(int reads) {
        std::lock_guard lock(state_->mutex);
        state_->readsBeforeRelease = reads;
    }
    int modifierReads() const {
        std::lock_guard lock(state_->mutex);
        return state_->modifierReads;
    }

    std::vector<std::string> pieces() const {
        std::lock_guard lock(state_->mutex);
        return state_->pieces;
    }
    std::vector<KeyPress> keyPresses() const {
        std::lock_guard lock(state_->mutex);
        return state_->keys;
    }
    // Virtual time spent in blocking waits.
    Duration blockedFor() const {
        std::lock_guard lock(state_->mutex);
        return state_->now - TimePoint{};
    }

private:
    struct State {
        std::mutex mutex;
        std::map<int32_t, App> apps;
        std::optional<int32_t> frontmost;
        uint32_t modifiers = 0;
        bool sourceAvailable = true;
        std::optional<std::size_t> failFromPiece;
        std::vector<std::string> pieces;
        std::vector<KeyPress> keys;
        TimePoint now{};
        bool typingHeld = false;
        std::condition_variable_any typingReleased;
        std::optional<int> readsBeforeRelease;
        int modifierReads = 0;
        int lookupsWithoutFocus = 0;

        std::shared_ptr<FakeTextField> frontField() {
            if (!frontmost) return nullptr;
            auto it = apps.find(*frontmost);
            return it == apps.end() ? nullptr : it->second.field;
        }
    };

    struct AX final : Accessibility {
        explicit AX(std::shared_ptr<State> s) : state(std::move(s)) {}
        std::shared_ptr<AccessibleElement> focusedElement(int32_t pid, int& errorCode) override {
            std::lock_guard lock(state->mutex);
            auto it = state->apps.find(pid);
            errorCode = it == state->apps.end() ? -25204 : -25212;
            if (state->lookupsWithoutFocus > 0) {
                --state->lookupsWithoutFocus;
                return nullptr;
            }
            return it == state->apps.end() ? nullptr : it->second.field;
        }
        std::shared_ptr<State> state;
    };

    struct WS final : Workspace {
        explicit WS(std::shared_ptr<State> s) : state(std::move(s)) {}
        std::optional<int32_t> frontmostApplicationPID() override {
            std::lock_guard lock(state->mutex);
            return state->frontmost;
        }
        std::optional<RunningApplication> runningApplication(int32_t pid) override {
            std::lock_guard lock(state->mutex);
            auto it = state->apps.find(pid);
            if (it == state->apps.end()) return std::nullopt;
            return RunningApplication{pid, it->second.identities, state->frontmost == pid};
        }
        std::shared_ptr<State> state;
    };

    struct Keys final : KeyInjector {
        explicit Keys(std::shared_ptr<State> s) : state(std::move(s)) {}
        bool typeString(std::string_view text) override {
            std::unique_lock lock(state->mutex);
            state->typingReleased.wait_for(lock, std::chrono::seconds(2), [&] { return !state->typingHeld; });
            if (state->failFromPiece && state->pieces.size() >= *state->failFromPiece) return false;
            state->pieces.emplace_back(text);
            if (auto f = state->frontField()) f->type(std::string(text));
            return true;
        }
        bool postKeyPress(Key key, uint32_t flags) override {
            std::lock_guard lock(state->mutex);
            state->keys.push_back({key, flags});
            auto f = state->frontField();
            if (!f) return true;
            if (key == Key::leftArrow && flags == modifierShift) f->shiftLeft();
            if (key == Key::rightArrow) f->rightArrow();
            if (key == Key::backspace) f->backspace();
            return true;
        }
        uint32_t currentModifiers() override {
            std::lock_guard lock(state->mutex);
            ++state->modifierReads;
            if (state->readsBeforeRelease && (*state->readsBeforeRelease)-- <= 0) {
                state->modifiers = 0;
                state->readsBeforeRelease.reset();
            }
            return state->modifiers;
        }
        std::shared_ptr<State> state;
    };

    struct VirtualClock final : BlockingClock {
        explicit VirtualClock(std::shared_ptr<State> s) : state(std::move(s)) {}
        TimePoint now() override {
            std::lock_guard lock(state->mutex);
            return state->now;
        }
        void sleepFor(Duration d) override {
            std::lock_guard lock(state->mutex);
            state->now += d;
        }
        std::shared_ptr<State> state;
    };

    std::shared_ptr<State> state_;
    std::shared_ptr<Accessibility> previousAccessibility_;
    std::shared_ptr<Workspace> previousWorkspace_;
    std::shared_ptr<BlockingClock> previousClock_;
};

}  // namespace quorvel
