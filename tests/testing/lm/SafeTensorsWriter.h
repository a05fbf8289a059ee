// Writes safetensors files the way MLX does (compact header, no padding) or with the header padded
// to 8 bytes. Used by the tests and the benchmark to make model snapshots of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lm/SafeTensors.h"

namespace quorvel::lm {

class SafeTensorsWriter {
public:
    // Fills `out` (already sized to the tensor's bytes).
    using Producer = std::function<void(std::vector<uint8_t>& out)>;

    void add(std::string name, DType dtype, std::vector<int64_t> shape, std::vector<uint8_t> bytes);
    // Data made only while writing, so large files never sit in memory whole.
    void addLazy(std::string name, DType dtype, std::vector<int64_t> shape, Producer producer);
    void setMetadata(std::string key, std::string value) { metadata_[std::move(key)] = std::move(value); }

    // Throws std::runtime_error on I/O failure.
    void write(const std::filesystem::path& path, bool padHeader = false) const;
    uint64_t dataBytes() const;

private:
    struct Entry {
        std::string name;
        DType dtype;
        std::vector<int64_t> shape;
        uint64_t size;
        std::vector<uint8_t> bytes;
        Producer producer;
    };
    std::vector<Entry> entries_;
    std::map<std::string, std::string> metadata_;
};

}  // namespace quorvel::lm
