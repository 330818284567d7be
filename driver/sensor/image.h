// Images of the sensor pipeline: width, height, one contiguous block of pixels
// stored row after row, and a table of row pointers into that block.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace driver {

template <class Pixel>
class Image {
 public:
  Image() = default;
  Image(int width, int height) { Create(width, height); }

  // Copying would leave the row table pointing into the source.
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  Image(Image&&) = default;
  Image& operator=(Image&&) = default;

  // Sizes the image. A width or height below 1 releases the pixels and leaves
  // an empty image; the size it already has keeps the pixels; any other size
  // allocates a new zero-filled block.
  void Create(int width, int height) { Create(width, height, 0); }

  // As Create, with a block of at least minBytes bytes (frames that a device
  // may fill beyond width x height).
  void Create(int width, int height, std::size_t minBytes) {
    if (width < 1 || height < 1) {
      Release();
      return;
    }
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const std::size_t needed = std::max(count, (minBytes + sizeof(Pixel) - 1) / sizeof(Pixel));
    if (width == width_ && height == height_ && pixels_.size() >= needed) return;
    pixels_.assign(needed, Pixel{});
    width_ = width;
    height_ = height;
    rows_.resize(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
      rows_[static_cast<std::size_t>(y)] =
          pixels_.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
  }

  void Release() {
    pixels_ = {};
    rows_ = {};
    width_ = 0;
    height_ = 0;
  }

  void Fill(Pixel value) { std::fill(pixels_.begin(), pixels_.end(), value); }

  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return width_ == 0; }
  // Pixels of the image proper (width x height).
  std::size_t size() const { return static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_); }
  // Bytes of the allocated block (at least size() pixels).
  std::size_t capacity_bytes() const { return pixels_.size() * sizeof(Pixel); }

  Pixel* data() { return pixels_.data(); }
  const Pixel* data() const { return pixels_.data(); }
  Pixel* row(int y) { return rows_[static_cast<std::size_t>(y)]; }
  const Pixel* row(int y) const { return rows_[static_cast<std::size_t>(y)]; }
  Pixel* const* rows() { return rows_.data(); }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<Pixel> pixels_;
  std::vector<Pixel*> rows_;
};

using GrayImage = Image<std::uint8_t>;
using FloatImage = Image<float>;

}  // namespace driver
