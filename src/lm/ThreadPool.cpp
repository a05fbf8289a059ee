#include "lm/ThreadPool.h"

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUORVEL_PAUSE() _mm_pause()
#else
#define QUORVEL_PAUSE() std::this_thread::yield()
#endif

namespace quorvel::lm {
namespace {

constexpr int spinRounds = 4000;
constexpr auto yieldTime = std::chrono::milliseconds(2);

}  // namespace

ThreadPool::ThreadPool(int threads) {
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool() {
    stopping_.store(true);
    wake_.fetch_add(1);
    wake_.notify_all();
    for (auto& t : workers_) t.join();
}

int ThreadPool::defaultThreadCount() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : int(n);
}

// Claims chunks of the loop `state` belongs to until none is left, then counts them done at once
// (one write of done_ per thread and loop instead of one per chunk). Returns whether it ran any.
bool ThreadPool::workOn(uint64_t state) {
    int ran = 0;
    const uint64_t generation = state >> 32;
    for (;;) {
        const int count = count_.load(std::memory_order_acquire);
        if (state >> 32 != generation || uint32_t(state) == notReady || int(uint32_t(state)) >= count) break;
        // A successful claim proves the loop is still the one whose fields were read: the
        // caller does not publish another loop before every claimed chunk is done.
        if (!state_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel)) continue;
        const int index = int(uint32_t(state));
        call_.load(std::memory_order_acquire)(context_.load(std::memory_order_acquire), index);
        ++ran;
        state = state_.load(std::memory_order_acquire);
    }
    if (ran > 0) done_.fetch_add(ran, std::memory_order_release);
    return ran > 0;
}

void ThreadPool::run(int count, Call call, const void* context) {
    const uint64_t generation = (state_.load() >> 32) + 1;
    // Close the previous loop first, so no late claim can pair its index with the new fields.
    state_.store(generation << 32 | notReady);
    call_.store(call);
    context_.store(context);
    count_.store(count);
    done_.store(0);
    state_.store(generation << 32);
    wake_.fetch_add(1);
    if (sleepers_.load() > 0) wake_.notify_all();

    workOn(generation << 32);
    int spins = 0;
    while (done_.load(std::memory_order_acquire) < count) {
        if (++spins < spinRounds) QUORVEL_PAUSE();
        else std::this_thread::yield();
    }
}

void ThreadPool::workerLoop() {
    uint64_t seen = 0;
    while (!stopping_.load(std::memory_order_relaxed)) {
        uint64_t state = state_.load(std::memory_order_acquire);
        if (uint32_t(state) == notReady) {
            QUORVEL_PAUSE();
            continue;
        }
        if (state >> 32 != seen) {
            seen = state >> 32;
            workOn(state);
            continue;
        }
        // Idle: spin, then yield for a while, then sleep until the next loop is published.
        bool found = false;
        for (int i = 0; i < spinRounds && !found; ++i) {
            QUORVEL_PAUSE();
            found = state_.load(std::memory_order_relaxed) >> 32 != seen;
        }
        const auto until = std::chrono::steady_clock::now() + yieldTime;
        while (!found && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
            found = state_.load(std::memory_order_relaxed) >> 32 != seen;
        }
        if (found) continue;
        sleepers_.fetch_add(1);
        const uint32_t ticket = wake_.load();
        if (state_.load() >> 32 == seen && !stopping_.load()) wake_.wait(ticket);
        sleepers_.fetch_sub(1);
    }
}

}  // namespace quorvel::lm
