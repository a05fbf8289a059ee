#include "testing/lm/SafeTensorsWriter.h"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace quorvel::lm {
namespace {

uint64_t byteCount(DType dtype, const std::vector<int64_t>& shape) {
    uint64_t n = dtypeSize(dtype);
    for (int64_t d : shape) n *= uint64_t(d);
    return n;
}

}  // namespace

void SafeTensorsWriter::add(std::string name, DType dtype, std::vector<int64_t> shape, std::vector<uint8_t> bytes) {
    uint64_t size = byteCount(dtype, shape);
    if (bytes.size() != size) throw std::invalid_argument("tensor " + name + ": byte count does not match its shape");
    entries_.push_back({std::move(name), dtype, std::move(shape), size, std::move(bytes), nullptr});
}

void SafeTensorsWriter::addLazy(std::string name, DType dtype, std::vector<int64_t> shape, Producer producer) {
    uint64_t size = byteCount(dtype, shape);
    entries_.push_back({std::move(name), dtype, std::move(shape), size, {}, std::move(producer)});
}

uint64_t SafeTensorsWriter::dataBytes() const {
    uint64_t total = 0;
    for (const auto& e : entries_) total += e.size;
    return total;
}

void SafeTensorsWriter::write(const std::filesystem::path& path, bool padHeader) const {
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    if (!metadata_.empty()) header["__metadata__"] = metadata_;
    uint64_t offset = 0;
    for (const auto& e : entries_) {
        header[e.name] = {
            {"dtype", dtypeName(e.dtype)}, {"shape", e.shape}, {"data_offsets", {offset, offset + e.size}}};
        offset += e.size;
    }
    std::string text = header.dump();
    if (padHeader)
        while (text.size() % 8 != 0) text.push_back(' ');

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create " + path.string());
    uint64_t length = text.size();
    unsigned char lengthBytes[8];
    for (int i = 0; i < 8; ++i) lengthBytes[i] = (unsigned char)(length >> (8 * i));
    out.write(reinterpret_cast<const char*>(lengthBytes), 8);
    out.write(text.data(), std::streamsize(text.size()));
    std::vector<uint8_t> scratch;
    for (const auto& e : entries_) {
        const std::vector<uint8_t>* bytes = &e.bytes;
        if (e.producer) {
            scratch.assign(e.size, 0);
            e.producer(scratch);
            bytes = &scratch;
        }
        out.write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    }
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace quorvel::lm
