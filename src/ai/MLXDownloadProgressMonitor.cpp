#include "ai/MLXDownloadProgressMonitor.h"

#include <algorithm>
#include <chrono>

#include "ai/HubClient.h"

namespace fs = std::filesystem;

namespace quorvel {

namespace {

bool isDownloadTempName(const std::string& name) { return name.starts_with(HubClient::kTempFilePrefix); }

// Top-level entries of `folder` with their sizes; a folder that cannot be listed has none.
template <typename F>
void forEachEntry(const fs::path& folder, F&& visit) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) return;
        std::error_code sizeError;
        const auto size = it->is_regular_file(sizeError) ? it->file_size(sizeError) : 0;
        visit(it->path().filename().string(), sizeError ? int64_t(0) : static_cast<int64_t>(size));
    }
}

}  // namespace

MLXDownloadProgressMonitor::MLXDownloadProgressMonitor(std::optional<fs::path> blobsDirectory, fs::path tempDirectory,
                                                       int64_t totalBytes, std::function<void(double)> report)
    : blobsDirectory(std::move(blobsDirectory)),
      tempDirectory(std::move(tempDirectory)),
      totalBytes(totalBytes),
      report(std::move(report)) {}

std::set<std::string> MLXDownloadProgressMonitor::downloadTempFileNames(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return names;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        auto name = it->path().filename().string();
        if (isDownloadTempName(name)) names.insert(std::move(name));
    }
    return names;
}

int64_t MLXDownloadProgressMonitor::measure(const std::optional<fs::path>& blobs, const fs::path& temp,
                                            const std::set<std::string>& baseline) {
    int64_t total = 0;
    if (blobs) forEachEntry(*blobs, [&](const std::string&, int64_t size) { total += size; });
    forEachEntry(temp, [&](const std::string& name, int64_t size) {
        if (isDownloadTempName(name) && !baseline.contains(name)) total += size;
    });
    return total;
}

int64_t MLXDownloadProgressMonitor::measuredBytes() const { return measure(blobsDirectory, tempDirectory, baseline_); }

void MLXDownloadProgressMonitor::start() {
    baseline_ = downloadTempFileNames(tempDirectory);
    // The loop holds copies of the fixed fields, never the monitor itself.
    task = spawnOn(mainExecutor(),
                   [blobs = blobsDirectory, temp = tempDirectory, total = totalBytes, report = report,
                    baseline = baseline_]() -> Task<void> {
                       double last = -1;
                       while (!isCancelled()) {
                           const int64_t bytes = co_await onBackground([&] { return measure(blobs, temp, baseline); });
                           // A stop that came while measuring wins: no report after the owner cancelled.
                           if (isCancelled()) break;
                           const double fraction = std::clamp(
                               double(std::max<int64_t>(bytes, 0)) / double(std::max<int64_t>(total, 1)), 0.0, 0.99);
                           if (fraction != last) {
                               if (report) report(fraction);
                               last = fraction;
                           }
                           co_await sleepFor(std::chrono::milliseconds(400));
                       }
                   });
}

}  // namespace quorvel
