// Shared fixture of the on-device model service tests: a private hub cache and temporary folder,
// a manual main executor with a virtual clock, a fake runtime and captured logs.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ai/MLXService.h"
#include "core/Logger.h"
#include "core/SettingsStore.h"
#include "core/async/Executor.h"
#include "core/async/Task.h"
#include "fakes/lm/FakeRuntime.h"
#include "testing/LogCapture.h"
#include "testing/ManualExecutor.h"

namespace quorvel::testing {

namespace fs = std::filesystem;

inline const std::string kDefaultModel = "mlx-community/Qwen3-4B-Instruct-2507-4bit";
inline const std::string kGemma = "mlx-community/gemma-4-e4b-it-4bit";
inline const std::string kQwen35 = "mlx-community/Qwen3.5-4B-MLX-4bit";

class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (previous_) ::setenv(name_, previous_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

inline fs::path makeTempFolder(const std::string& tag) {
    std::string pattern = (fs::temp_directory_path() / ("quorvel-" + tag + "-XXXXXX")).string();
    char* made = ::mkdtemp(pattern.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    return fs::path(made);
}

inline void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class MLXServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = makeTempFolder("mlx");
        hubCache = root / "hub";
        tempDir = root / "tmp";
        fs::create_directories(hubCache);
        fs::create_directories(tempDir);
        cacheEnv.emplace("HF_HUB_CACHE", hubCache.string());
        tmpEnv.emplace("TMPDIR", tempDir.string());
        settings = std::make_shared<InMemorySettingsStore>();
        SettingsStore::setShared(settings);
        MLXService::resetForTesting();
        runtime = std::make_shared<fakes::FakeRuntime>();
        MLXService::setRuntime(runtime);
        Logger::setDebugEnabled(true);
    }

    void TearDown() override {
        executor.runUntilIdle();
        MLXService::resetForTesting();
        Logger::setDebugEnabled(false);
        executor.runUntilIdle();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // A snapshot that counts as complete.
    fs::path writeSnapshot(const std::string& id, const std::string& revision = "abc123") {
        const auto folder = hubCache / MLXService::hubFolderName(id) / "snapshots" / revision;
        writeText(folder / "config.json", "{}");
        writeText(folder / "model.safetensors", "weights");
        return folder;
    }

    // Runs the main executor (waiting for background work) until the task has ended.
    template <class T>
    bool finish(const Task<T>& task) {
        return executor.runUntil([&] { return task.isDone(); });
    }

    // Starts `f()` as a top-level task on the main executor and runs it as far as it goes.
    template <class F>
    auto start(F f) {
        auto task = spawnOn(executor, std::move(f));
        executor.runUntilIdle();
        return task;
    }

    // Runs the main executor until `condition` holds, also when it is made true by another thread
    // that posts nothing.
    template <class F>
    bool waitFor(F condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (executor.runUntil(condition, std::chrono::milliseconds(5))) return true;
        }
        return condition();
    }

    // Runs the main executor until a gated fake load is waiting at its gate.
    bool loadingStarted() {
        return waitFor([&] {
            std::lock_guard guard(runtime->mutex_);
            return runtime->loadsWaiting_ > 0;
        });
    }

    // Advances virtual time in poll-sized steps, letting background work finish in between.
    void advanceBy(Duration total, Duration step = std::chrono::milliseconds(200)) {
        for (Duration done{}; done < total; done += step) {
            executor.advance(step);
            executor.runUntil([] { return false; }, std::chrono::milliseconds(0));
        }
    }

    ManualExecutor executor;
    ScopedMainExecutor mainScope{executor};
    fs::path root, hubCache, tempDir;
    std::optional<ScopedEnvironment> cacheEnv, tmpEnv;
    std::shared_ptr<InMemorySettingsStore> settings;
    std::shared_ptr<fakes::FakeRuntime> runtime;
    LogCapture logs;
};

}  // namespace quorvel::testing
