#include "app/QuitRouter.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSessionManager>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/Logger.h"

namespace quorvel {

namespace {

const Logger& log() {
    static Logger l("AppDelegate");
    return l;
}

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const int saved = errno;
    char byte = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

QuitRouter::QuitRouter(ShouldTerminate shouldTerminate, QObject* parent)
    : QObject(parent), shouldTerminate_(std::move(shouldTerminate)) {
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // The session is ending: save a recording before the session manager ends the process.
        connect(gui, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
            log().info("The desktop session is ending");
            requestQuit();
        });
    }
}

QuitRouter::~QuitRouter() { *alive_ = false; }

void QuitRouter::catchTerminationSignals() {
    if (signalPipe[0] >= 0) return;
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        log().error("Can't watch for termination signals: %{public}s", pub(std::string(std::strerror(errno))));
        return;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

void QuitRouter::installSignalHandlers() {
    catchTerminationSignals();
    if (signalPipe[0] < 0 || signalNotifier_) return;
    // A signal that came before now is still in the pipe and is read at once.
    signalNotifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    connect(signalNotifier_.get(), &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {}
        requestQuit();
    });
}

void QuitRouter::requestQuit() {
    if (waiting_ || done_) return;  // one termination at a time; it finishes by itself
    emit quitting();
    std::weak_ptr<bool> alive = alive_;
    waiting_ = true;
    bool now = shouldTerminate_([this, alive] {
        auto a = alive.lock();
        if (a && *a) finish();
    });
    if (now) finish();
}

void QuitRouter::finish() {
    waiting_ = false;
    if (done_) return;
    done_ = true;
    QCoreApplication::exit(0);
}

}  // namespace quorvel
