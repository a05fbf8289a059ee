#pragma once

#include <functional>
#include <utility>

#include "ai/MemoryPressureSource.h"

namespace quorvel::testing {

// Hands the service's critical-pressure handler to the test, which fires it when it likes.
class FakeMemoryPressureSource final : public MemoryPressureSource {
public:
    explicit FakeMemoryPressureSource(std::function<void()>* slot) : slot_(slot) {}
    void start(std::function<void()> onCritical) override { *slot_ = std::move(onCritical); }

private:
    std::function<void()>* slot_;
};

}  // namespace quorvel::testing
