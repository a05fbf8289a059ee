#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

namespace quorvel {

// The one thread that talks to libatspi, for the life of the process.
class AtspiThread {
public:
    // Starts the thread and connects to the accessibility bus once; null when that failed.
    static AtspiThread* instance();

    template <class F>
    auto run(F f) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if (std::this_thread::get_id() == id_) return f();
        std::packaged_task<R()> task(std::move(f));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }
    // Fire and forget (releasing references from other threads).
    void post(std::function<void()> job);

private:
    AtspiThread() = default;
    void loop(std::promise<bool>& started);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::thread::id id_;
};

}  // namespace quorvel
