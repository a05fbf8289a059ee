#pragma once

#include <memory>
#include <string>
#include <vector>

#include "meetings/PowerActivity.h"

namespace quorvel {

// Counts activities begun and ended; `active()` is how many tokens are alive.
class FakePowerActivity final : public PowerActivity {
public:
    struct Counts {
        std::vector<std::string> reasons;
        int ended = 0;
    };

    std::unique_ptr<Token> begin(const std::string& reason) override {
        counts_->reasons.push_back(reason);
        return std::make_unique<CountingToken>(counts_);
    }

    int begun() const { return static_cast<int>(counts_->reasons.size()); }
    int ended() const { return counts_->ended; }
    int active() const { return begun() - ended(); }
    const std::vector<std::string>& reasons() const { return counts_->reasons; }

private:
    class CountingToken final : public Token {
    public:
        explicit CountingToken(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {}
        ~CountingToken() override { ++counts_->ended; }

    private:
        std::shared_ptr<Counts> counts_;
    };

    std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

// Installs a FakePowerActivity for a test's lifetime.
struct ScopedFakePowerActivity {
    std::shared_ptr<FakePowerActivity> activity = std::make_shared<FakePowerActivity>();
    ScopedFakePowerActivity() { setPowerActivity(activity); }
    ~ScopedFakePowerActivity() { setPowerActivity(nullptr); }
    FakePowerActivity* operator->() const { return activity.get(); }
};

}  // namespace quorvel
