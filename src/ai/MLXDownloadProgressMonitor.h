#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "core/async/Task.h"

namespace quorvel {

// Measures a model download by the bytes that have reached the disk: the model's "blobs" folder
// plus the hub client's partial downloads that were not there when monitoring began. Reports a
// fraction of the expected size, at most 0.99, on the main executor every 0.4 s when it changed.
class MLXDownloadProgressMonitor {
public:
    MLXDownloadProgressMonitor(std::optional<std::filesystem::path> blobsDirectory, std::filesystem::path tempDirectory,
                               int64_t totalBytes, std::function<void(double)> report);

    // Records the baseline and starts polling; returns at once. The owner stops the monitor by
    // cancelling `task` and resetting it; releasing the monitor does not stop it.
    void start();

    static std::set<std::string> downloadTempFileNames(const std::filesystem::path& folder);
    int64_t measuredBytes() const;

    const std::optional<std::filesystem::path> blobsDirectory;
    const std::filesystem::path tempDirectory;
    const int64_t totalBytes;
    const std::function<void(double)> report;
    std::optional<Task<void>> task;

private:
    static int64_t measure(const std::optional<std::filesystem::path>& blobs, const std::filesystem::path& temp,
                           const std::set<std::string>& baseline);
    std::set<std::string> baseline_;
};

}  // namespace quorvel
