#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "meetings/Trash.h"

namespace quorvel::testing {

// Moves items into a folder of its own and remembers them; can be told to fail.
class FakeTrash final : public Trash {
public:
    explicit FakeTrash(std::filesystem::path bin) : bin_(std::move(bin)) { std::filesystem::create_directories(bin_); }
    void moveToTrash(const std::filesystem::path& item) override {
        if (fail) throw std::system_error(EACCES, std::generic_category(), "The Trash refused");
        std::filesystem::rename(item, bin_ / item.filename());
        trashed.push_back(item);
    }
    bool fail = false;
    std::vector<std::filesystem::path> trashed;

private:
    std::filesystem::path bin_;
};

}  // namespace quorvel::testing
