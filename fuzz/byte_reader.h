// Reads fuzz input from the front, little-endian; past the end every read
// yields zeros or nothing. Seeds are written in the same order (seed_writer).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzing {

class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}

  std::size_t left() const { return left_; }
  std::uint8_t U8() { return left_ == 0 ? 0 : (--left_, *data_++); }
  std::uint16_t U16() { return static_cast<std::uint16_t>(U8() | U8() << 8); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(U16()) | static_cast<std::uint32_t>(U16()) << 16; }
  // Up to n bytes (fewer at the end).
  std::vector<std::uint8_t> Bytes(std::size_t n) {
    n = std::min(n, left_);
    std::vector<std::uint8_t> out(data_, data_ + n);
    data_ += n;
    left_ -= n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t left_;
};

// The writing side, for seeds.
struct ByteWriter {
  std::vector<std::uint8_t> bytes;
  ByteWriter& U8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  ByteWriter& U16(std::uint16_t v) { return U8(static_cast<std::uint8_t>(v)).U8(static_cast<std::uint8_t>(v >> 8)); }
  ByteWriter& U32(std::uint32_t v) {
    return U16(static_cast<std::uint16_t>(v)).U16(static_cast<std::uint16_t>(v >> 16));
  }
  ByteWriter& Append(const std::vector<std::uint8_t>& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
};

}  // namespace fuzzing
