#include "platform/linux/memory/PsiMemoryPressureSource.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "core/Logger.h"

namespace quorvel {

namespace {

const Logger& log() {
    static const Logger logger("MLX");
    return logger;
}

}  // namespace

PsiMemoryPressureSource::PsiMemoryPressureSource() : PsiMemoryPressureSource(Options{}) {}

PsiMemoryPressureSource::PsiMemoryPressureSource(Options options) : options_(std::move(options)) {}

PsiMemoryPressureSource::~PsiMemoryPressureSource() {
    stopping_ = true;
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        (void)::write(wakeFd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (pressureFd_ >= 0) ::close(pressureFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

double PsiMemoryPressureSource::availableShare(const std::string& meminfo) {
    std::istringstream in(meminfo);
    std::string key;
    long long value = 0;
    std::string unit;
    long long total = -1;
    long long available = -1;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (!(fields >> key >> value)) continue;
        if (key == "MemTotal:") total = value;
        if (key == "MemAvailable:") available = value;
    }
    if (total <= 0 || available < 0) return -1;
    return double(available) / double(total);
}

bool PsiMemoryPressureSource::armTrigger() {
    const int fd = ::open(options_.pressureFile.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // The kernel reads the trigger as a C string: the terminating NUL goes with it.
    const std::string& trigger = options_.trigger;
    if (::write(fd, trigger.c_str(), trigger.size() + 1) < 0) {
        log().error("Memory pressure trigger refused: %s", std::string(std::strerror(errno)));
        ::close(fd);
        return false;
    }
    pressureFd_ = fd;
    return true;
}

void PsiMemoryPressureSource::start(std::function<void()> onCritical) {
    if (thread_.joinable()) return;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    usesPsi_ = armTrigger();
    if (usesPsi_) {
        thread_ = std::thread([this, onCritical = std::move(onCritical)] { watchTrigger(onCritical); });
    } else {
        thread_ = std::thread([this, onCritical = std::move(onCritical)] { pollMeminfo(onCritical); });
    }
}

void PsiMemoryPressureSource::watchTrigger(std::function<void()> onCritical) {
    while (!stopping_) {
        pollfd fds[2] = {{pressureFd_, POLLPRI, 0}, {wakeFd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (stopping_ || (fds[1].revents & POLLIN)) return;
        if (fds[0].revents & POLLERR) return;  // the pressure file went away
        if (fds[0].revents & POLLPRI) onCritical();
    }
}

void PsiMemoryPressureSource::pollMeminfo(std::function<void()> onCritical) {
    bool critical = false;
    while (!stopping_) {
        std::ifstream file(options_.meminfoFile);
        std::stringstream text;
        text << file.rdbuf();
        const double share = availableShare(text.str());
        // One event when the level is entered; none again until it was left.
        const bool now = share >= 0 && share < options_.availableFloor;
        if (now && !critical) onCritical();
        critical = now;
        ++readings_;
        pollfd wake{wakeFd_, POLLIN, 0};
        ::poll(&wake, 1, static_cast<int>(options_.pollInterval.count()));
    }
}

}  // namespace quorvel
