#include "core/OwnerThread.h"

#include <utility>

#include "core/async/Executor.h"

namespace quorvel {

std::function<void()> OwnerThreadGuard::whileAlive(std::function<void()> fn) const {
    return [owner = owner_, alive = std::weak_ptr<int>(alive_), fn = std::move(fn)] {
        auto run = [alive, fn] {
            if (!alive.expired()) fn();
        };
        if (std::this_thread::get_id() == owner) {
            run();
        } else {
            mainExecutor().post(std::move(run));
        }
    };
}

}  // namespace quorvel
