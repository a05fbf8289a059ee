#include "platform/linux/power/LogindPowerActivity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <systemd/sd-bus.h>

#include "core/Logger.h"

namespace quorvel {
namespace {

const Logger& powerLog() {
    static const Logger log("Power");
    return log;
}

class InhibitorToken final : public PowerActivity::Token {
public:
    explicit InhibitorToken(int fd) : fd_(fd) {}
    ~InhibitorToken() override {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
};

std::string errorText(int r, const sd_bus_error& error) {
    if (sd_bus_error_is_set(&error)) return error.message ? error.message : error.name;
    return std::strerror(-r);
}

}  // namespace

LogindPowerActivity::LogindPowerActivity(std::optional<std::string> busAddress, std::string who)
    : busAddress_(std::move(busAddress)), who_(std::move(who)) {}

std::unique_ptr<PowerActivity::Token> LogindPowerActivity::begin(const std::string& reason) {
    sd_bus* bus = nullptr;
    int r = 0;
    if (busAddress_) {
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, busAddress_->c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    } else {
        r = sd_bus_open_system(&bus);
    }
    if (r < 0) {
        // Containers and desktops without systemd have no system bus: a normal state, not a fault.
        powerLog().info("Can't keep the computer awake while recording: no system bus (%s)", pub(std::strerror(-r)));
        if (bus) sd_bus_flush_close_unref(bus);
        return std::make_unique<InhibitorToken>(-1);
    }

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "Inhibit", &error, &reply, "ssss", "sleep:idle", who_.c_str(), reason.c_str(), "block");
    int fd = -1;
    if (r >= 0) {
        int borrowed = -1;
        r = sd_bus_message_read(reply, "h", &borrowed);
        // The reply owns its descriptor; ours must outlive it.
        if (r >= 0) fd = ::fcntl(borrowed, F_DUPFD_CLOEXEC, 3);
        if (r >= 0 && fd < 0) r = -errno;
    }
    if (r < 0 && (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                  sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER))) {
        powerLog().info("Can't keep the computer awake while recording: logind is absent (%s)",
                        pub(errorText(r, error)));
    } else if (r < 0) {
        powerLog().error("Can't keep the computer awake while recording: logind refused (%s)",
                         pub(errorText(r, error)));
    } else {
        powerLog().info("Holding a sleep and idle inhibitor: %{public}s", pub(reason));
    }
    sd_bus_error_free(&error);
    if (reply) sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return std::make_unique<InhibitorToken>(fd);
}

}  // namespace quorvel
