#include "tools/fpctl/image_intake.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace fpctl {

const char* const kNoCropHelp =
    "  --no-crop        keep every image whole (by default a frame that is mostly even\n"
    "                   background is cut to the finger area with a margin)\n";

namespace {

constexpr int kBlock = 16;  // pixels per block side
// A block holds ridges when its grey values spread at least this much (standard deviation):
// far above sensor noise on an even background, far below any ridge pattern.
constexpr double kMinRidgeDeviation = 8.0;
// ... and at least this share of the strongest blocks' spread, so that a noisy background
// beside a high-contrast print is not taken for finger.
constexpr double kShareOfStrongest = 0.25;
// Groups of ridge blocks smaller than this share of the largest group are specks (dust,
// marks on the platen), not finger.
constexpr double kSpeckShare = 0.2;
// The margin kept around the finger: 32 pixels at 500 ppi.
constexpr double kMarginInches = 32.0 / 500.0;
// A box that keeps more than this share of the frame is not worth a cut.
constexpr double kMostOfTheFrame = 0.75;

struct BlockGrid {
  int columns = 0, rows = 0;
  std::vector<double> deviation;  // per block, row after row
};

BlockGrid Deviations(const imageio::GreyImage& image) {
  BlockGrid grid;
  grid.columns = (image.width + kBlock - 1) / kBlock;
  grid.rows = (image.height + kBlock - 1) / kBlock;
  grid.deviation.assign(static_cast<std::size_t>(grid.columns) * grid.rows, 0.0);
  for (int r = 0; r < grid.rows; ++r)
    for (int c = 0; c < grid.columns; ++c) {
      const int x1 = std::min(image.width, (c + 1) * kBlock), y1 = std::min(image.height, (r + 1) * kBlock);
      double sum = 0, squares = 0;
      int n = 0;
      for (int y = r * kBlock; y < y1; ++y)
        for (int x = c * kBlock; x < x1; ++x) {
          const double v = image.at(x, y);
          sum += v;
          squares += v * v;
          ++n;
        }
      const double mean = sum / n;
      grid.deviation[static_cast<std::size_t>(r) * grid.columns + c] =
          std::sqrt(std::max(0.0, squares / n - mean * mean));
    }
  return grid;
}

// Labels 8-connected groups of marked blocks; returns each group's size, labels from 1.
std::vector<int> Groups(const std::vector<bool>& marked, int columns, int rows, std::vector<int>& label) {
  label.assign(marked.size(), 0);
  std::vector<int> sizes{0};
  std::vector<int> stack;
  for (std::size_t start = 0; start < marked.size(); ++start) {
    if (!marked[start] || label[start] != 0) continue;
    const int id = static_cast<int>(sizes.size());
    sizes.push_back(0);
    stack.assign(1, static_cast<int>(start));
    label[start] = id;
    while (!stack.empty()) {
      const int at = stack.back();
      stack.pop_back();
      ++sizes[id];
      const int r = at / columns, c = at % columns;
      for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc) {
          const int rr = r + dr, cc = c + dc;
          if (rr < 0 || cc < 0 || rr >= rows || cc >= columns) continue;
          const std::size_t next = static_cast<std::size_t>(rr) * columns + cc;
          if (marked[next] && label[next] == 0) {
            label[next] = id;
            stack.push_back(static_cast<int>(next));
          }
        }
    }
  }
  return sizes;
}

}  // namespace

CropBox FingerArea(const imageio::GreyImage& image, int ppi) {
  const CropBox whole{0, 0, image.width, image.height};
  if (image.width <= 0 || image.height <= 0) return whole;
  const BlockGrid grid = Deviations(image);
  std::vector<double> sorted = grid.deviation;
  std::sort(sorted.begin(), sorted.end());
  const double strongest = sorted[sorted.size() - 1 - sorted.size() / 20];  // the 95th percentile
  const double floor = std::max(kMinRidgeDeviation, kShareOfStrongest * strongest);
  std::vector<bool> ridged(grid.deviation.size());
  for (std::size_t i = 0; i < ridged.size(); ++i) ridged[i] = grid.deviation[i] >= floor;
  std::vector<int> label;
  const std::vector<int> sizes = Groups(ridged, grid.columns, grid.rows, label);
  const int largest = sizes.size() > 1 ? *std::max_element(sizes.begin() + 1, sizes.end()) : 0;
  if (largest == 0) return whole;
  int left = grid.columns, right = -1, top = grid.rows, bottom = -1;
  for (std::size_t i = 0; i < label.size(); ++i) {
    const int size = sizes[static_cast<std::size_t>(label[i])];
    if (label[i] == 0 || size < kSpeckShare * largest) continue;
    const int r = static_cast<int>(i) / grid.columns, c = static_cast<int>(i) % grid.columns;
    left = std::min(left, c);
    right = std::max(right, c);
    top = std::min(top, r);
    bottom = std::max(bottom, r);
  }
  const int margin = static_cast<int>(std::lround(kMarginInches * ppi));
  CropBox box;
  box.left = std::max(0, left * kBlock - margin);
  box.top = std::max(0, top * kBlock - margin);
  box.width = std::min(image.width, (right + 1) * kBlock + margin) - box.left;
  box.height = std::min(image.height, (bottom + 1) * kBlock + margin) - box.top;
  const double kept = static_cast<double>(box.width) * box.height;
  if (kept > kMostOfTheFrame * static_cast<double>(image.width) * image.height) return whole;
  return box;
}

imageio::GreyImage Cropped(const imageio::GreyImage& image, const CropBox& box) {
  imageio::GreyImage out;
  out.width = box.width;
  out.height = box.height;
  out.pixels.resize(static_cast<std::size_t>(box.width) * box.height);
  for (int y = 0; y < box.height; ++y) {
    const auto from = image.pixels.begin() + static_cast<std::ptrdiff_t>(box.top + y) * image.width + box.left;
    std::copy(from, from + box.width, out.pixels.begin() + static_cast<std::ptrdiff_t>(y) * box.width);
  }
  return out;
}

imageio::GreyImage TakeImage(const imageio::GreyImage& image, int ppi, bool keepWhole, CropBox* box) {
  const CropBox area = keepWhole ? CropBox{0, 0, image.width, image.height} : FingerArea(image, ppi);
  if (box != nullptr) *box = area;
  if (area.width == image.width && area.height == image.height) return image;
  return Cropped(image, area);
}

}  // namespace fpctl
