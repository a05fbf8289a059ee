#pragma once

#include <memory>

#include "core/async/Executor.h"

namespace quorvel {

// Time for code that blocks its own thread (keystroke pacing, polling another application).
// Real by default; tests install a virtual one so no test sleeps.
class BlockingClock {
public:
    virtual ~BlockingClock() = default;
    virtual TimePoint now() = 0;
    virtual void sleepFor(Duration duration) = 0;
};

std::shared_ptr<BlockingClock> blockingClock();
// Blocks the calling thread on the clock in use.
void blockFor(Duration duration);
std::shared_ptr<BlockingClock> setBlockingClock(std::shared_ptr<BlockingClock> clock);

}  // namespace quorvel
