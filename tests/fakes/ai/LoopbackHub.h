#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace quorvel {

// A model hub on 127.0.0.1 serving one repository's files at one commit; one file can be cut
// after some bytes (the connection drops) or held after some bytes until release().
class LoopbackHub {
public:
    std::string repo;
    std::string commit = "feedface0001";
    std::map<std::string, std::string> files;
    std::string heldFile, cutFile;
    size_t holdAt = 0, cutAt = 0;

    LoopbackHub() {
        server_.Get(R"(/api/models/([^/]+)/([^/]+)/revision/([^/]+))", [this](const httplib::Request& req,
                                                                              httplib::Response& res) {
            if (std::string(req.matches[1]) + "/" + std::string(req.matches[2]) != repo) {
                res.status = 404;
                return;
            }
            nlohmann::json siblings = nlohmann::json::array();
            for (const auto& [path, _] : files) siblings.push_back({{"rfilename", path}});
            res.set_content(nlohmann::json{{"sha", commit}, {"siblings", siblings}}.dump(), "application/json");
        });
        server_.Get(
            R"(/([^/]+)/([^/]+)/resolve/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
                const std::string path = req.matches[4];
                std::string body;
                std::string held, cut;
                size_t holdAtNow = 0, cutAtNow = 0;
                {
                    std::lock_guard guard(mutex_);
                    const auto it = files.find(path);
                    if (std::string(req.matches[1]) + "/" + std::string(req.matches[2]) != repo ||
                        req.matches[3] != commit || it == files.end()) {
                        res.status = 404;
                        return;
                    }
                    body = it->second;
                    held = heldFile;
                    cut = cutFile;
                    holdAtNow = holdAt;
                    cutAtNow = cutAt;
                }
                res.set_header("ETag", "\"blob-" + std::to_string(std::hash<std::string>{}(body)) + "\"");
                if (req.method == "HEAD") {
                    res.set_header("Content-Length", std::to_string(body.size()));
                    return;
                }
                const size_t stopAt = path == cut ? cutAtNow : body.size() + 1;
                const size_t waitAt = path == held ? holdAtNow : body.size() + 1;
                res.set_content_provider(body.size(), "application/octet-stream",
                                         [this, body, stopAt, waitAt](size_t offset, size_t, httplib::DataSink& sink) {
                                             if (offset >= stopAt) return false;
                                             if (offset >= waitAt) {
                                                 std::unique_lock lock(mutex_);
                                                 released_.wait(lock, [&] { return isReleased_; });
                                             }
                                             size_t end = std::min(body.size(), offset + 65536);
                                             if (offset < stopAt) end = std::min(end, stopAt);
                                             if (offset < waitAt) end = std::min(end, waitAt);
                                             sink.write(body.data() + offset, end - offset);
                                             return true;
                                         });
            });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackHub() {
        release();
        server_.stop();
        thread_.join();
    }
    void release() {
        std::lock_guard guard(mutex_);
        isReleased_ = true;
        released_.notify_all();
    }
    void configure(const std::function<void()>& change) {
        std::lock_guard guard(mutex_);
        change();
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable released_;
    bool isReleased_ = false;
};

}  // namespace quorvel
