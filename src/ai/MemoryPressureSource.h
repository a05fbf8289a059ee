#pragma once

#include <functional>
#include <memory>

namespace quorvel {

// Tells when the system runs critically short of memory.
class MemoryPressureSource {
public:
    virtual ~MemoryPressureSource() = default;
    // Starts watching; `onCritical` runs on the source's own thread for every critical event.
    virtual void start(std::function<void()> onCritical) = 0;
};

using MemoryPressureSourceFactory = std::function<std::unique_ptr<MemoryPressureSource>()>;

}  // namespace quorvel
