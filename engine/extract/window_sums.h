// Sliding-window sums along rows of 32-bit values, the serial step of every box filter.
#pragma once

#include <cstdint>
#include <vector>

namespace engine {

// A row of `width` values with radius + 1 zeros before it and radius after it. A window of
// 2r + 1 entries clipped at either end of the row then sums to the same as the whole window
// over the padded row, so every pixel of the row takes the same update (one entry entering,
// one leaving) and there is nothing to correct at the ends. Writers touch entries 0..width-1
// only, so the padding stays zero.
class PaddedRow {
 public:
  // Returns false when the radius is negative or the row cannot be allocated.
  bool Allocate(int width, int radius);
  std::int32_t* data() { return storage_.data() + radius_ + 1; }
  const std::int32_t* data() const { return storage_.data() + radius_ + 1; }
  int width() const { return width_; }
  int radius() const { return radius_; }

  // out[x] = sum of the entries x - r .. x + r that lie in 0..width-1, for 0 <= x < width.
  void WindowSums(std::int32_t* out) const;

 private:
  std::vector<std::int32_t> storage_;
  int width_ = 0;
  int radius_ = 0;
};

// Column sums of a sliding window of rows: columns[x] += entering[x] - leaving[x]; either row
// may be null.
void SlideColumns(std::int32_t* columns, const std::uint8_t* entering, const std::uint8_t* leaving, int width);

// out[x] = values[x] for values known to be 0..255.
void NarrowRow(const std::int32_t* values, int width, std::uint8_t* out);

}  // namespace engine
