// Reading and writing image files for the tools and tests: PNG, TIFF, BMP, JPEG and PGM in,
// PNG and PGM out (WSQ files are recognised and refused: no decoder is at hand). Colour input is converted to grey (ITU-R BT.601 weights).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace imageio {

struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height, row after row
  std::uint8_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3, row after row
  RgbImage() = default;
  RgbImage(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 3, 0) {}
  explicit RgbImage(const GreyImage& grey);
  void set(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b);  // ignores points outside
};

// The largest image read: 4096 x 4096 pixels, no side over 16384. Headers are checked
// against these limits and against the bytes that follow before any pixel buffer is made.
inline constexpr long long kMaxImageSide = 16384;
inline constexpr unsigned long long kMaxImagePixels = 4096ull * 4096;
// The longest file read: such an image as 32-bit BMP, with room for headers.
inline constexpr unsigned long long kMaxImageFileBytes = kMaxImagePixels * 4 + (1u << 20);

// Reads a grey image from a regular file; the format is recognised by the file's first
// bytes, not its name. On failure returns false and a one-line reason in error.
bool ReadImage(const std::string& path, GreyImage& image, std::string& error);
// The bytes of a regular file of at most kMaxImageFileBytes (a folder, a device or a pipe
// is refused before anything is read); false with a one-line reason naming the file.
bool ReadFileBytes(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error);
// The same from bytes held in memory.
bool DecodeImage(const std::uint8_t* data, std::size_t size, GreyImage& image, std::string& error);

bool WritePng(const std::string& path, const GreyImage& image, std::string& error);
bool WritePng(const std::string& path, const RgbImage& image, std::string& error);
bool WritePgm(const std::string& path, const GreyImage& image, std::string& error);

// Drawing helpers for debugging pictures.
void DrawLine(RgbImage& image, int x0, int y0, int x1, int y1, std::uint8_t r, std::uint8_t g, std::uint8_t b);
void DrawCircle(RgbImage& image, int cx, int cy, int radius, std::uint8_t r, std::uint8_t g, std::uint8_t b);
void DrawSquare(RgbImage& image, int cx, int cy, int half, std::uint8_t r, std::uint8_t g, std::uint8_t b);

}  // namespace imageio
