#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <systemd/sd-bus.h>
#include <thread>
#include <vector>

namespace quorvel {

// A logind of our own on the private session bus: Inhibit hands out the write end of a pipe and keeps
// the read end, so the test can see when the caller lets go of the lock.
class FakeLogind {
public:
    explicit FakeLogind(bool refuse = false) : refuse_(refuse) {
        if (sd_bus_open_user(&bus_) < 0) throw std::runtime_error("no session bus");
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END};
        if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", vtable,
                                     this) < 0)
            throw std::runtime_error("vtable");
        if (sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) throw std::runtime_error("name taken");
        thread_ = std::thread([this] {
            while (!stop_) {
                if (sd_bus_process(bus_, nullptr) > 0) continue;
                sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~FakeLogind() {
        stop_ = true;
        thread_.join();
        sd_bus_release_name(bus_, "org.freedesktop.login1");
        sd_bus_flush_close_unref(bus_);
        for (int fd : heldEnds_) ::close(fd);
    }

    std::vector<std::vector<std::string>> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Whether the lock handed out by call `i` is still held after waiting up to `wait` for its release:
    // the pipe reports hang-up once every copy of the write end is closed (the bus may still be sending
    // its own copy for a moment).
    bool held(std::size_t i, int waitMilliseconds) {
        int fd;
        {
            std::lock_guard lock(mutex_);
            fd = heldEnds_.at(i);
        }
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, waitMilliseconds) == 0;
    }

private:
    static int onInhibit(sd_bus_message* m, void* self, sd_bus_error* error) {
        auto* logind = static_cast<FakeLogind*>(self);
        const char *what, *who, *why, *mode;
        sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
        {
            std::lock_guard lock(logind->mutex_);
            logind->calls_.push_back({what, who, why, mode});
        }
        if (logind->refuse_) return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied", "Not allowed.");
        int ends[2];
        if (::pipe(ends) < 0) return -errno;
        {
            std::lock_guard lock(logind->mutex_);
            logind->heldEnds_.push_back(ends[0]);
        }
        int r = sd_bus_reply_method_return(m, "h", ends[1]);  // sd-bus sends a copy
        ::close(ends[1]);
        return r;
    }

    bool refuse_;
    sd_bus* bus_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::vector<std::string>> calls_;
    std::vector<int> heldEnds_;
};

}  // namespace quorvel
