// Little-endian encoding for the library's byte formats: a writer that
// appends, and a reader that checks every read against the bytes left so a
// damaged or hostile input ends in std::invalid_argument, never a bad read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace glem::detail {

class ByteWriter {
public:
    void u8(uint8_t v) { bytes_.push_back(v); }
    void u32(uint32_t v) { unsigned_le(v, 4); }
    void i32(int32_t v) { unsigned_le(static_cast<uint32_t>(v), 4); }
    void u64(uint64_t v) { unsigned_le(v, 8); }
    void f64(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        unsigned_le(bits, 8);
    }
    void raw(const uint8_t* data, std::size_t size) { bytes_.insert(bytes_.end(), data, data + size); }
    void reserve(std::size_t capacity) { bytes_.reserve(capacity); }
    const std::vector<uint8_t>& bytes() const noexcept { return bytes_; }
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    void unsigned_le(uint64_t v, int n_bytes) {
        for (int i = 0; i < n_bytes; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }

    std::vector<uint8_t> bytes_;
};

// Reads forward through [data, data + size). Every failure throws
// std::invalid_argument with `error_prefix` and the field that did not fit.
class ByteCursor {
public:
    ByteCursor(const uint8_t* data, std::size_t size, std::string error_prefix)
        : data_(data), left_(size), error_prefix_(std::move(error_prefix)) {}

    uint8_t u8(const char* field) { return static_cast<uint8_t>(unsigned_le(1, field)); }
    uint32_t u32(const char* field) { return static_cast<uint32_t>(unsigned_le(4, field)); }
    int32_t i32(const char* field) { return static_cast<int32_t>(u32(field)); }
    uint64_t u64(const char* field) { return unsigned_le(8, field); }
    double f64(const char* field) {
        const uint64_t bits = u64(field);
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }

    // The next count * width bytes, checked without overflow.
    const uint8_t* take(uint64_t count, uint64_t width, const char* field) {
        if (width != 0 && count > left_ / width)
            reject(std::string(field) + " needs " + std::to_string(count) + " x " + std::to_string(width) +
                   " bytes, " + std::to_string(left_) + " left");
        const uint8_t* at = data_;
        data_ += count * width;
        left_ -= static_cast<std::size_t>(count * width);
        return at;
    }

    std::size_t left() const noexcept { return left_; }

    [[noreturn]] void reject(const std::string& why) const { throw std::invalid_argument(error_prefix_ + why); }

private:
    uint64_t unsigned_le(int n_bytes, const char* field) {
        const uint8_t* at = take(1, static_cast<uint64_t>(n_bytes), field);
        uint64_t v = 0;
        for (int i = 0; i < n_bytes; ++i) v |= static_cast<uint64_t>(at[i]) << (8 * i);
        return v;
    }

    const uint8_t* data_;
    std::size_t left_;
    std::string error_prefix_;
};

// 64-bit FNV-1a: cheap; a changed byte always changes it (every step is a
// bijection of the state), a cut or a swap almost surely does.
inline uint64_t fnv1a64(const uint8_t* data, std::size_t size) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

}  // namespace glem::detail
