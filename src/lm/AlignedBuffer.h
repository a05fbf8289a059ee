// Owned, 64-byte aligned, zero-initialised bytes: model files are unaligned, so tensors are copied
// into these before SIMD code reads them.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace quorvel::lm {

class AlignedBuffer {
public:
    AlignedBuffer() = default;
    // `slack` zero bytes follow the data, so vector loads may run a little past the end.
    explicit AlignedBuffer(size_t size, size_t slack = 64) : size_(size) {
        size_t total = (size + slack + 63) / 64 * 64;
        if (total == 0) total = 64;
        data_ = static_cast<std::byte*>(std::aligned_alloc(64, total));
        if (!data_) throw std::bad_alloc();
        std::memset(data_, 0, total);
    }
    AlignedBuffer(AlignedBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    AlignedBuffer& operator=(AlignedBuffer&& other) noexcept {
        if (this != &other) {
            std::free(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    ~AlignedBuffer() { std::free(data_); }

    std::byte* data() { return data_; }
    const std::byte* data() const { return data_; }
    template <typename T>
    T* as() {
        return reinterpret_cast<T*>(data_);
    }
    template <typename T>
    const T* as() const {
        return reinterpret_cast<const T*>(data_);
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    std::byte* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace quorvel::lm
