#pragma once

// Shared fixtures of the AI tests: a virtual-clock main executor, in-memory settings and
// secrets, and a small HTTP server on 127.0.0.1 that records what it was sent.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "ai/CustomEndpointService.h"
#include "ai/Keychain.h"
#include "ai/SecretStore.h"
#include "core/SettingsStore.h"
#include "core/async/Executor.h"
#include "core/async/Task.h"
#include "fakes/ai/InMemorySecretStore.h"
#include "testing/ManualExecutor.h"

namespace quorvel::testing {

// Runs `task` to its end on `executor`, pumping work that other threads post back.
template <class T>
T await(ManualExecutor& executor, Task<T> task) {
    // Short rounds, so a task that ends on another executor is noticed without work posted here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!task.isDone() && std::chrono::steady_clock::now() < deadline) {
        executor.runUntil([&] { return task.isDone(); }, std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(task.isDone()) << "task did not finish";
    if constexpr (std::is_void_v<T>) {
        task.result();
    } else {
        return task.result();
    }
}

// Starts `f` as a task on the executor (so it is bound there) and waits for it.
template <class F>
auto run(ManualExecutor& executor, F f) {
    return await(executor, spawnOn(executor, std::move(f)));
}

// Fresh settings and secrets for every test, and the test executor as the main one.
class AIEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        SettingsStore::setShared(settings);
        previousSecrets = setSecretStore(secrets);
    }
    void TearDown() override {
        setSecretStore(previousSecrets);
        SettingsStore::setShared(nullptr);
        setWebProviderHostsForTesting({});
    }

    ManualExecutor executor;
    ScopedMainExecutor mainScope{executor};
    std::shared_ptr<InMemorySettingsStore> settings = std::make_shared<InMemorySettingsStore>();
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<SecretStore> previousSecrets;
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;  // names as the client sent them
    std::string body;

    bool hasHeader(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (strcasecmp(key.c_str(), name.c_str()) == 0) return true;
        }
        return false;
    }
    std::string header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
        }
        return {};
    }
};

// An HTTP server on 127.0.0.1 and a free port. Every request is recorded, then answered by the
// handler of its path (404 when none).
class TestHTTPServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    TestHTTPServer() {
        server_.set_keep_alive_max_count(1);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~TestHTTPServer() {
        release();
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void on(const std::string& method, const std::string& path, Handler handler) {
        auto wrapped = [this, handler](const httplib::Request& request, httplib::Response& response) {
            record(request);
            handler(request, response);
        };
        if (method == "GET") server_.Get(path, wrapped);
        if (method == "POST") server_.Post(path, wrapped);
    }

    // Answers `path` with a fixed status and body.
    void answer(const std::string& method, const std::string& path, int status, std::string body,
                std::string contentType = "application/json") {
        on(method, path, [status, body, contentType](const httplib::Request&, httplib::Response& response) {
            response.status = status;
            response.set_content(body, contentType.c_str());
        });
    }

    // Answers `path` only after release(): the request hangs until then.
    void hang(const std::string& method, const std::string& path) {
        on(method, path, [this](const httplib::Request&, httplib::Response& response) {
            std::unique_lock lock(mutex_);
            ++hanging_;
            arrived_.notify_all();
            released_.wait(lock, [this] { return releasedFlag_; });
            response.status = 200;
            response.set_content("{}", "application/json");
        });
    }

    // Waits (real time) until a hanging request has arrived.
    bool waitForHangingRequest(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [this] { return hanging_ > 0; });
    }

    void release() {
        std::lock_guard lock(mutex_);
        releasedFlag_ = true;
        released_.notify_all();
    }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void record(const httplib::Request& request) {
        RecordedRequest r{request.method, request.path, {}, request.body};
        for (const auto& [name, value] : request.headers) r.headers.emplace(name, value);
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(r));
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::condition_variable released_;
    int hanging_ = 0;
    bool releasedFlag_ = false;
    std::vector<RecordedRequest> requests_;
};

}  // namespace quorvel::testing
