// Working images of the extractor: 8-bit grey, addressed through a table of row pointers.
//
// An owned image is one zero-filled block of width x height bytes plus a table of height row
// pointers, released together. Block images (one byte per 16 x 16 block) use the same type
// with blockColumns x blockRows bytes. Stage functions take an ImageView, which can also wrap
// a caller's row-pointer table without owning it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace engine {

// A non-owning view: row y starts at rows[y] and holds width bytes.
struct ImageView {
  int width = 0;
  int height = 0;
  std::uint8_t* const* rows = nullptr;

  std::uint8_t* operator[](int y) const { return rows[y]; }
  std::uint8_t& at(int x, int y) const { return rows[y][x]; }
  bool empty() const { return width <= 0 || height <= 0 || rows == nullptr; }
};

class Image {
 public:
  Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  Image(Image&&) noexcept = default;
  Image& operator=(Image&&) noexcept = default;

  // Allocates a zero-filled width x height image (either may be 0 for an empty image).
  // Returns false, leaving the image empty, when the memory cannot be had.
  bool Allocate(int width, int height) noexcept {
    Release();
    if (width < 0 || height < 0) return false;
    try {
      pixels_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
      rows_.resize(static_cast<std::size_t>(height));
    } catch (...) {
      Release();
      return false;
    }
    for (int y = 0; y < height; ++y) rows_[y] = pixels_.data() + static_cast<std::size_t>(y) * width;
    width_ = width;
    height_ = height;
    return true;
  }

  void Release() noexcept {
    pixels_.clear();
    pixels_.shrink_to_fit();
    rows_.clear();
    rows_.shrink_to_fit();
    width_ = height_ = 0;
  }

  void Fill(std::uint8_t value) noexcept {
    if (!pixels_.empty()) std::memset(pixels_.data(), value, pixels_.size());
  }

  // Copies the pixels of an image of the same size (rows may have any layout).
  void CopyFrom(ImageView source) noexcept {
    for (int y = 0; y < height_ && y < source.height; ++y)
      std::memcpy(rows_[y], source.rows[y], static_cast<std::size_t>(width_ < source.width ? width_ : source.width));
  }

  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return width_ == 0 || height_ == 0; }
  std::uint8_t* data() { return pixels_.data(); }
  const std::uint8_t* data() const { return pixels_.data(); }
  std::uint8_t* operator[](int y) { return rows_[y]; }
  const std::uint8_t* operator[](int y) const { return rows_[y]; }
  std::uint8_t& at(int x, int y) { return rows_[y][x]; }
  std::uint8_t at(int x, int y) const { return rows_[y][x]; }
  std::uint8_t* const* rows() const { return rows_.data(); }

  ImageView view() const { return ImageView{width_, height_, rows_.data()}; }
  operator ImageView() const { return view(); }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> pixels_;
  std::vector<std::uint8_t*> rows_;
};

// Copies every pixel of source into destination (both the same size).
inline void CopyImage(ImageView source, ImageView destination) {
  for (int y = 0; y < source.height; ++y)
    std::memcpy(destination.rows[y], source.rows[y], static_cast<std::size_t>(source.width));
}

inline void FillImage(ImageView image, std::uint8_t value) {
  for (int y = 0; y < image.height; ++y) std::memset(image.rows[y], value, static_cast<std::size_t>(image.width));
}

}  // namespace engine
