#include "app/CoalescedReaction.h"

#include "core/async/Executor.h"

namespace quorvel {

CoalescedReaction::CoalescedReaction(std::function<void()> reaction) : state_(std::make_shared<State>()) {
    state_->reaction = std::move(reaction);
}

CoalescedReaction::~CoalescedReaction() { state_->reaction = nullptr; }

void CoalescedReaction::changed() {
    if (state_->pending) return;
    state_->pending = true;
    std::weak_ptr<State> weak = state_;
    mainExecutor().post([weak] {
        auto state = weak.lock();
        if (!state) return;
        if (state->reaction) state->reaction();
        state->pending = false;  // re-armed once the reaction has seen the latest state
    });
}

bool CoalescedReaction::isPending() const { return state_->pending; }

}  // namespace quorvel
