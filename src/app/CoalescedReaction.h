#pragma once

#include <functional>
#include <memory>

namespace quorvel {

// Runs a reaction once for any number of changes made before it gets to run: the first change posts one
// task to the main executor, and that task reacts to the state as it is by then. A change after the task
// has started arms a new one. Destroying the reaction drops a pending task.
class CoalescedReaction {
public:
    explicit CoalescedReaction(std::function<void()> reaction);
    ~CoalescedReaction();
    CoalescedReaction(const CoalescedReaction&) = delete;
    CoalescedReaction& operator=(const CoalescedReaction&) = delete;

    // The change callback: cheap, does no work itself.
    void changed();
    bool isPending() const;

private:
    struct State {
        std::function<void()> reaction;
        bool pending = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace quorvel
