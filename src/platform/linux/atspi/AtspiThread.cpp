#include "platform/linux/atspi/AtspiThread.h"

#include <atspi/atspi.h>

namespace quorvel {

namespace {
// libatspi's wait loop checks its deadline only when its own wait of that length ends, so a call
// to an application that does not answer returns after one or two timeouts: half of the 1 s
// budget keeps every call within it.
constexpr int kCallTimeoutMs = 500;
}

AtspiThread* AtspiThread::instance() {
    // Deliberately never destroyed: libatspi lives as long as the process.
    static AtspiThread* thread = [] () -> AtspiThread* {
        auto* t = new AtspiThread();
        std::promise<bool> started;
        auto ok = started.get_future();
        std::thread([t, &started] { t->loop(started); }).detach();
        return ok.get() ? t : nullptr;
    }();
    return thread;
}

void AtspiThread::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void AtspiThread::loop(std::promise<bool>& started) {
    id_ = std::this_thread::get_id();
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    if (atspi_init() > 1) {  // 1 means an earlier initialisation, which is fine
        started.set_value(false);
        return;
    }
    // Move the bus connection off the default context, which the UI thread may run.
    atspi_set_main_context(context);
    atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs);
    started.set_value(true);
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return !jobs_.empty(); });
            if (!jobs_.empty()) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
        }
        // Take in what the bus sent meanwhile (cache updates, replies that came late).
        while (g_main_context_iteration(context, FALSE)) {
        }
        if (job) job();
    }
}

}  // namespace quorvel
