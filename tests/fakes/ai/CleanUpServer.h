#pragma once

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace quorvel {

// A chat-completions server that answers with the spoken text capitalised and ended with a full
// stop, and remembers what it was asked.
class CleanUpServer {
public:
    CleanUpServer() {
        server_.Post(R"(.*/chat/completions)", [this](const httplib::Request& request, httplib::Response& response) {
            {
                // A hanging server takes the request and never answers (until the test ends).
                std::unique_lock lock(mutex_);
                ++requests_;
                released_.wait(lock, [this] { return !hanging_; });
            }
            const auto body = nlohmann::json::parse(request.body);
            std::string spoken = body["messages"].back()["content"].get<std::string>();
            std::string cleaned = spoken;
            if (!cleaned.empty()) cleaned[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(cleaned[0])));
            cleaned += ".";
            {
                std::lock_guard lock(mutex_);
                spoken_ = spoken;
                cleaned_ = cleaned;
            }
            nlohmann::json reply = {{"choices", {{{"message", {{"role", "assistant"}, {"content", cleaned}}}}}}};
            response.set_content(reply.dump(), "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~CleanUpServer() {
        hang(false);
        server_.stop();
        thread_.join();
    }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
    std::string spoken() const {
        std::lock_guard lock(mutex_);
        return spoken_;
    }
    std::string cleaned() const {
        std::lock_guard lock(mutex_);
        return cleaned_;
    }
    void hang(bool hanging) {
        {
            std::lock_guard lock(mutex_);
            hanging_ = hanging;
        }
        released_.notify_all();
    }
    int requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::string spoken_;
    std::string cleaned_;
    bool hanging_ = false;
    int requests_ = 0;
    std::condition_variable released_;
};

}  // namespace quorvel
