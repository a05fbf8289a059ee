#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "lm/DownloadSource.h"

namespace quorvel::lm {

// "Downloads" every model from one local folder and remembers what it was asked for.
class FolderSource final : public DownloadSource {
public:
    explicit FolderSource(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path download(const std::string& id, const std::optional<std::string>& revision,
                                   const std::vector<std::string>& patterns, bool, const std::function<void(double)>&,
                                   std::stop_token) override {
        requested = id + "@" + revision.value_or("");
        this->patterns = patterns;
        return folder_;
    }
    std::string requested;
    std::vector<std::string> patterns;

private:
    std::filesystem::path folder_;
};

}  // namespace quorvel::lm
