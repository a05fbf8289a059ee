#include "dictation/BlockingClock.h"

#include <thread>

#include "core/Installed.h"

namespace quorvel {
namespace {

class RealBlockingClock final : public BlockingClock {
public:
    TimePoint now() override { return Clock::now(); }
    void sleepFor(Duration duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::shared_ptr<BlockingClock> blockingClock() {
    static const auto real = std::make_shared<RealBlockingClock>();
    auto clock = installed<BlockingClock>().get();
    return clock ? clock : real;
}

void blockFor(Duration duration) { blockingClock()->sleepFor(duration); }

std::shared_ptr<BlockingClock> setBlockingClock(std::shared_ptr<BlockingClock> clock) {
    return installed<BlockingClock>().set(std::move(clock));
}

}  // namespace quorvel
