#include "platform/linux/dbus/DBusNotifier.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <systemd/sd-bus.h>

namespace quorvel {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr std::uint64_t kTimeoutUs = 10'000'000;

struct BusDeleter {
    void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

[[noreturn]] void fail(const std::string& what, int r, const sd_bus_error* error = nullptr) {
    std::string detail = error && sd_bus_error_is_set(error)
                             ? std::string(error->message ? error->message : error->name)
                             : std::string(std::strerror(-r));
    throw NotificationError(what + ": " + detail);
}

Bus openBus() {
    sd_bus* raw = nullptr;
    int r = sd_bus_open_user(&raw);
    if (r < 0)
        throw NotificationServiceUnavailable(std::string("Can't connect to the session bus: ") + std::strerror(-r));
    return Bus(raw);
}

// Nobody owns the service's name, and the bus can't start one.
bool serviceMissing(const sd_bus_error& error) {
    return sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.ServiceUnknown") ||
           sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.NameHasNoOwner") ||
           (error.name && std::strncmp(error.name, "org.freedesktop.DBus.Error.Spawn.", 33) == 0);
}

void check(int r, const char* what) {
    if (r < 0) fail(what, r);
}

}  // namespace

DBusNotifier::DBusNotifier(std::string appName, std::string desktopEntry)
    : appName_(std::move(appName)), desktopEntry_(std::move(desktopEntry)) {}

void DBusNotifier::add(const NotificationRequest& request) {
    Bus bus = openBus();
    sd_bus_message* raw = nullptr;
    check(sd_bus_message_new_method_call(bus.get(), &raw, kService, kPath, kService, "Notify"),
          "Can't build the request");
    Message call(raw);
    check(sd_bus_message_append(call.get(), "susss", appName_.c_str(), 0u, "", request.title.c_str(),
                                request.body.c_str()),
          "Can't build the request");
    check(sd_bus_message_append(call.get(), "as", 0), "Can't build the request");
    check(sd_bus_message_open_container(call.get(), 'a', "{sv}"), "Can't build the request");
    check(sd_bus_message_append(call.get(), "{sv}", "desktop-entry", "s", desktopEntry_.c_str()),
          "Can't build the request");
    if (request.sound)
        check(sd_bus_message_append(call.get(), "{sv}", "sound-name", "s", "message-new-instant"),
              "Can't build the request");
    else check(sd_bus_message_append(call.get(), "{sv}", "suppress-sound", "b", 1), "Can't build the request");
    check(sd_bus_message_close_container(call.get()), "Can't build the request");
    check(sd_bus_message_append(call.get(), "i", -1), "Can't build the request");

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call(bus.get(), call.get(), kTimeoutUs, &error, &reply);
    Message replyHolder(reply);
    if (r < 0) {
        std::string msg = error.message ? error.message : (error.name ? error.name : std::strerror(-r));
        bool missing = serviceMissing(error);
        sd_bus_error_free(&error);
        if (missing) throw NotificationServiceUnavailable("No notification service runs: " + msg);
        throw NotificationError("The notification service refused the notification: " + msg);
    }
    sd_bus_error_free(&error);
}

bool DBusNotifier::requestAuthorization() {
    Bus bus = openBus();
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus.get(), kService, kPath, kService, "GetServerInformation", &error, &reply, "");
    Message replyHolder(reply);
    if (r < 0) {
        std::string msg = error.message ? error.message : (error.name ? error.name : std::strerror(-r));
        bool missing = serviceMissing(error);
        sd_bus_error_free(&error);
        if (missing) throw NotificationServiceUnavailable("No notification service runs: " + msg);
        throw NotificationError("No notification service answered: " + msg);
    }
    sd_bus_error_free(&error);
    return true;
}

}  // namespace quorvel
