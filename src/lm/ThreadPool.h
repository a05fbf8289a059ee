// Worker threads for the model's parallel loops. A loop is a number of independent chunks handed
// out from one atomic counter; the caller works on chunks too and then waits for the completion
// count of that loop only, so a descheduled thread delays just the chunk it holds (there is no
// barrier across threads). Idle workers spin briefly, then yield, then sleep.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

namespace quorvel::lm {

class ThreadPool {
public:
    // `threads` counts the caller; 1 runs everything on the caller.
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int threadCount() const { return int(workers_.size()) + 1; }

    // Calls fn(i) for every i in [0, count), spread over the pool; returns when all calls ended.
    // Not re-entrant: fn must not call parallelFor on the same pool.
    template <typename F>
    void parallelFor(int count, F&& fn) {
        if (count <= 0) return;
        if (count == 1 || workers_.empty()) {
            for (int i = 0; i < count; ++i) fn(i);
            return;
        }
        run(
            count, [](const void* context, int i) { (*static_cast<const std::remove_reference_t<F>*>(context))(i); },
            &fn);
    }

    static int defaultThreadCount();
    static constexpr uint32_t notReady = 0xffffffffu;

private:
    using Call = void (*)(const void* context, int index);
    void run(int count, Call call, const void* context);
    void workerLoop();
    bool workOn(uint64_t state);

    std::vector<std::thread> workers_;
    // The claim counter, the completion count and the loop's fields each have a cache line of
    // their own: every claim writes state_ and every thread's finish writes done_, and on a shared
    // line each write took the line away from the threads reading the others.
    // High 32 bits: loop generation; low 32 bits: next chunk index of that loop, or notReady
    // while the loop's fields are being written.
    alignas(64) std::atomic<uint64_t> state_{0};
    alignas(64) std::atomic<int> done_{0};
    alignas(64) std::atomic<int> count_{0};
    std::atomic<Call> call_{nullptr};
    std::atomic<const void*> context_{nullptr};
    alignas(64) std::atomic<uint32_t> wake_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<bool> stopping_{false};
};

}  // namespace quorvel::lm
