#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ai/MemoryPressureSource.h"

namespace quorvel {

// Critical memory pressure on Linux: a PSI trigger on /proc/pressure/memory, or, where the kernel
// has no PSI, MemAvailable from /proc/meminfo polled at an interval.
class PsiMemoryPressureSource final : public MemoryPressureSource {
public:
    struct Options {
        std::filesystem::path pressureFile = "/proc/pressure/memory";
        std::filesystem::path meminfoFile = "/proc/meminfo";
        // Tasks fully stalled on memory for 0.5 s within a 2 s window. The kernel takes only windows
        // that are whole multiples of 2 s.
        std::string trigger = "full 500000 2000000";
        // Fallback: critical while MemAvailable stays below this share of MemTotal.
        double availableFloor = 0.05;
        std::chrono::milliseconds pollInterval{2000};
    };

    PsiMemoryPressureSource();
    explicit PsiMemoryPressureSource(Options options);
    ~PsiMemoryPressureSource() override;

    void start(std::function<void()> onCritical) override;

    // Whether start() armed a PSI trigger (false: polling MemAvailable, or not started).
    bool usesPressureStallInformation() const { return usesPsi_; }
    // How many readings of MemAvailable the fallback has judged so far.
    std::uint64_t meminfoReadings() const { return readings_.load(); }

    // MemAvailable / MemTotal from a meminfo text, or a negative value when either is missing.
    static double availableShare(const std::string& meminfo);

private:
    bool armTrigger();
    void watchTrigger(std::function<void()> onCritical);
    void pollMeminfo(std::function<void()> onCritical);

    Options options_;
    int pressureFd_ = -1;
    int wakeFd_ = -1;  // eventfd that ends the watcher thread
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> readings_{0};
    bool usesPsi_ = false;
    std::thread thread_;
};

}  // namespace quorvel
