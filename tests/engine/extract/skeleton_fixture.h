// Skeleton pictures for the thinning, repair and minutiae tests: '#' is a ridge pixel (0),
// anything else a valley (255); lines and an all-foreground orientation image.
#pragma once

#include <string>
#include <vector>

#include "engine/extract/image.h"
#include "engine/extract/skeleton_walk.h"

namespace engine::testing {

inline Image FromPicture(const std::vector<std::string>& picture) {
  Image image;
  image.Allocate(static_cast<int>(picture[0].size()), static_cast<int>(picture.size()));
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) image.at(x, y) = picture[y][x] == '#' ? 0 : 255;
  return image;
}

inline std::vector<std::string> ToPicture(ImageView image) {
  std::vector<std::string> picture;
  for (int y = 0; y < image.height; ++y) {
    std::string row;
    for (int x = 0; x < image.width; ++x) row += image.rows[y][x] == 0 ? '#' : '.';
    picture.push_back(row);
  }
  return picture;
}

inline Image Blank(int width, int height) {
  Image image;
  image.Allocate(width, height);
  image.Fill(255);
  return image;
}

// Every pixel foreground with orientation 0.
inline Image AllForeground(int width, int height) {
  Image image;
  image.Allocate(width, height);
  return image;
}

// A one-pixel line drawn with the repair rasteriser, both ends included.
inline void Line(Image& image, int x0, int y0, int x1, int y1) {
  DrawSkeletonLine(image.view(), Pixel{x0, y0}, Pixel{x1, y1}, 0);
}

inline int CountRidge(ImageView image) {
  int n = 0;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) n += image.rows[y][x] == 0 ? 1 : 0;
  return n;
}

}  // namespace engine::testing
