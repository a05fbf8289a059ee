#pragma once

// The test session's microphone (a FIFO pipe source, 16 kHz mono 16-bit): a quiet room paced like a
// real device from construction on, with speech put in its place on request. The pipe source delivers
// nothing while nobody writes, which no real microphone does.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

class MicrophoneFeeder {
public:
    MicrophoneFeeder() {
        const char* fifo = std::getenv("QUORVEL_TEST_MIC_FIFO");
        if (!fifo) return;
        fd_ = ::open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        thread_ = std::thread([this] { feed(); });
    }
    ~MicrophoneFeeder() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    MicrophoneFeeder(const MicrophoneFeeder&) = delete;
    MicrophoneFeeder& operator=(const MicrophoneFeeder&) = delete;

    bool isOpen() const { return fd_ >= 0; }

    // Plays `samples` in real time and returns once the last one has gone out; `progress` runs every
    // 20 ms meanwhile.
    void play(const std::vector<char>& samples, const std::function<void()>& progress = {}) {
        {
            std::lock_guard lock(mutex_);
            queued_ = samples;
            fed_ = 0;
        }
        while (!stopping_ && fd_ >= 0) {
            {
                std::lock_guard lock(mutex_);
                if (fed_ >= queued_.size()) break;
            }
            if (progress) progress();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    static constexpr std::size_t kChunk = 16000 * 2 / 20;  // 50 ms

    void feed() {
        // About -85 dB of hiss, not digital silence (which dictation's silence check stops for).
        std::vector<char> hiss(kChunk, 0);
        for (std::size_t i = 0; i + 1 < kChunk; i += 2) {
            const auto sample = static_cast<std::int16_t>(static_cast<int>(i * 7919 % 5) - 2);
            std::memcpy(&hiss[i], &sample, 2);
        }
        auto due = std::chrono::steady_clock::now();
        while (!stopping_) {
            std::vector<char> chunk = hiss;
            {
                std::lock_guard lock(mutex_);
                if (fed_ < queued_.size()) {
                    const std::size_t n = std::min(kChunk, queued_.size() - fed_);
                    std::copy_n(queued_.begin() + std::ptrdiff_t(fed_), n, chunk.begin());
                    fed_ += n;
                }
            }
            // While nothing records, the source stops reading and the pipe fills: a microphone keeps no
            // backlog, so the quiet room is dropped then, and the pace never bursts to catch up.
            std::size_t written = 0;
            const bool speaking = chunk != hiss;
            while (written < chunk.size() && !stopping_) {
                const ssize_t w = ::write(fd_, chunk.data() + written, chunk.size() - written);
                if (w > 0) written += std::size_t(w);
                else if (written == 0 && !speaking) break;
                else std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            due = std::max(due + std::chrono::milliseconds(50), std::chrono::steady_clock::now());
            std::this_thread::sleep_until(due);
        }
    }

    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<char> queued_;
    std::size_t fed_ = 0;
};

}  // namespace quorvel::testing
