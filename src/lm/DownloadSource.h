#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quorvel::lm {

// Fetches a snapshot and returns its local folder. May throw anything; a cancelled download
// throws (the caller's cancellation error or CancelledError).
class DownloadSource {
public:
    virtual ~DownloadSource() = default;
    virtual std::filesystem::path download(const std::string& id, const std::optional<std::string>& revision,
                                           const std::vector<std::string>& patterns, bool useLatest,
                                           const std::function<void(double)>& progress, std::stop_token stop) = 0;
};

}  // namespace quorvel::lm
