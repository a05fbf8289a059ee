#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <systemd/sd-bus.h>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel {

// A notification server of our own on the private session bus: it records what it is sent.
class FakeNotificationServer {
public:
    struct Received {
        std::string app, icon, summary, body;
        std::uint32_t replaces = 0;
        std::int32_t timeout = 0;
        std::vector<std::pair<std::string, std::string>> hints;  // key and a printed value
    };

    FakeNotificationServer() {
        if (sd_bus_open_user(&bus_) < 0) throw std::runtime_error("no session bus");
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &FakeNotificationServer::onNotify,
                          SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("GetServerInformation", "", "ssss", &FakeNotificationServer::onInfo,
                          SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END};
        if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                     vtable, this) < 0)
            throw std::runtime_error("vtable");
        if (sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) < 0) throw std::runtime_error("name taken");
        thread_ = std::thread([this] {
            while (!stop_) {
                int r = sd_bus_process(bus_, nullptr);
                if (r > 0) continue;
                sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~FakeNotificationServer() {
        stop_ = true;
        thread_.join();
        sd_bus_release_name(bus_, "org.freedesktop.Notifications");
        sd_bus_flush_close_unref(bus_);
    }
    std::vector<Received> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    static int onNotify(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* server = static_cast<FakeNotificationServer*>(self);
        Received r;
        const char *app, *icon, *summary, *body;
        sd_bus_message_read(m, "susss", &app, &r.replaces, &icon, &summary, &body);
        r.app = app, r.icon = icon, r.summary = summary, r.body = body;
        sd_bus_message_skip(m, "as");
        sd_bus_message_enter_container(m, 'a', "{sv}");
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key;
            sd_bus_message_read(m, "s", &key);
            char type;
            const char* contents;
            sd_bus_message_peek_type(m, &type, &contents);
            std::string value;
            sd_bus_message_enter_container(m, 'v', contents);
            if (std::string(contents) == "s") {
                const char* s;
                sd_bus_message_read(m, "s", &s);
                value = s;
            } else if (std::string(contents) == "b") {
                int b;
                sd_bus_message_read(m, "b", &b);
                value = b ? "true" : "false";
            } else {
                sd_bus_message_skip(m, contents);
            }
            sd_bus_message_exit_container(m);
            sd_bus_message_exit_container(m);
            r.hints.emplace_back(key, value);
        }
        sd_bus_message_exit_container(m);
        sd_bus_message_read(m, "i", &r.timeout);
        std::uint32_t id;
        {
            std::lock_guard lock(server->mutex_);
            server->received_.push_back(r);
            id = static_cast<std::uint32_t>(server->received_.size());
        }
        return sd_bus_reply_method_return(m, "u", id);
    }
    static int onInfo(sd_bus_message* m, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(m, "ssss", "fake", "quorvel-tests", "1", "1.2");
    }

    sd_bus* bus_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Received> received_;
};

}  // namespace quorvel
