// A ring of row copies: filters that write into their own input keep here the source rows
// they still need, instead of copying the whole image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace engine {

template <typename T = std::uint8_t>
class RowRing {
 public:
  // Room for `slots` rows of `width` elements; row y lives in slot y % slots.
  bool Allocate(int width, int slots) noexcept {
    try {
      storage_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(slots), T{});
    } catch (...) {
      storage_.clear();
      return false;
    }
    width_ = width;
    slots_ = slots;
    return true;
  }

  T* Slot(int y) { return storage_.data() + static_cast<std::size_t>(y % slots_) * width_; }
  const T* Row(int y) const { return storage_.data() + static_cast<std::size_t>(y % slots_) * width_; }

  void Store(int y, const T* row) { std::memcpy(Slot(y), row, sizeof(T) * static_cast<std::size_t>(width_)); }

  int width() const { return width_; }
  int slots() const { return slots_; }

 private:
  std::vector<T> storage_;
  int width_ = 0;
  int slots_ = 1;
};

}  // namespace engine
