#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/Executor.h"
#include "core/async/Task.h"

namespace quorvel {

// Types the stable words of a dictation into the application that was in front when it began,
// and remembers exactly what it typed. Main thread only; the typing itself happens on a thread
// of its own, one chunk at a time, so a slow target or keyboard remapping never stalls the
// main thread.
class LiveTyper : public std::enable_shared_from_this<LiveTyper> {
public:
    // Makes the typer and starts the caret probe, without waiting for it.
    static std::shared_ptr<LiveTyper> make(int32_t targetPID);

    // The whole text recognised so far; types what has become stable.
    void update(std::string_view text, bool isFinal);
    // Types the rest of the final text, or gives up; returns when done.
    Task<void> finish(std::string text);
    // Returns once no chunk is on its way to the target: `typed` then holds all that reached it.
    Task<void> whenIdle();

    int32_t targetPID = 0;
    std::string typed;
    std::string prefix;
    bool lostTarget = false;
    std::vector<std::string> words;
    std::size_t stableCount = 0;
    std::size_t typedWordCount = 0;
    std::optional<Task<void>> retryTask;
    std::optional<bool> leadingSpace;

    void typePending();
    // Posts the text in pieces; blocks the calling thread while it does.
    static bool typeText(std::string_view text);

private:
    explicit LiveTyper(int32_t pid) : targetPID(pid) {}
    void deliverPending();
    void scheduleRetry();
    // Tells a retry that was cancelled and replaced from the one in `retryTask`.
    uint64_t retryGeneration_ = 0;
    // Chunks decided but not yet typed, in order; the first is on its way while typing_ runs.
    struct Chunk {
        std::string text;
        bool leadingSpace;
    };
    std::deque<Chunk> pending_;
    // typed plus the pending chunks: what decides the spaces of the next chunk.
    std::string handedOff_;
    std::optional<Task<void>> typing_;
    // The last attempt found modifiers held and no way to type past them.
    bool heldBack_ = false;
};

// Whether the character just before the caret of the application's focused element is not
// white space. Blocking accessibility calls.
bool caretFollowsNonSpace(int32_t pid);
// Posts at most 16 UTF-16 code units (or one longer character), then blocks 2 ms.
bool postUnicodeString(std::string_view piece);
// Returns once no modifier key is held, or after `timeout` (logged).
Task<void> waitForModifierRelease(Duration timeout);
// The thread that delivers typed text (one for the process, so chunks keep their order).
Executor& typingExecutor();

}  // namespace quorvel
