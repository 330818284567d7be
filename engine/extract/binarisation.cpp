#include "engine/extract/binarisation.h"

#include <algorithm>
#include <vector>

#include "engine/extract/tables.h"
#include "engine/extract/vector_dispatch.h"
#include "engine/extract/window_sums.h"

namespace engine {
namespace {

// Running column sums of a source image over rows y - r .. y + r (clipped), giving the
// clipped window sums of the current row.
template <typename Source>
class WindowSum {
 public:
  // Returns false when the radius is negative or the buffers cannot be had.
  bool Start(const Source& source, int width, int height, int radius) {
    source_ = &source;
    width_ = width;
    height_ = height;
    radius_ = radius;
    next_ = 0;
    removed_ = 0;
    rows_ = 0;
    try {
      counts_.assign(static_cast<std::size_t>(std::max(width, 0)), 0);
    } catch (...) {
      return false;
    }
    return columns_.Allocate(width, radius);
  }

  // Moves the window to row y (rows must be visited in increasing order from 0).
  void Advance(int y) {
    const int bottom = std::min(height_ - 1, y + radius_);
    const int top = std::max(0, y - radius_);
    // A row entering and a row leaving in one sweep over the column sums.
    while (next_ <= bottom || removed_ < top) {
      const std::uint8_t* entering = next_ <= bottom ? (*source_)(next_++) : nullptr;
      const std::uint8_t* leaving = removed_ < top ? (*source_)(removed_++) : nullptr;
      SlideColumns(columns_.data(), entering, leaving, width_);
    }
    // The counts change only with the number of rows in the window (near the top and bottom).
    if (bottom - top + 1 != rows_) {
      rows_ = bottom - top + 1;
      const int left = std::clamp(radius_, 0, width_);
      const int right = std::max(left, width_ - radius_);
      for (int x = 0; x < left; ++x) counts_[x] = Count(x);
      const std::int32_t inner = rows_ * (2 * radius_ + 1);
      for (int x = left; x < right; ++x) counts_[x] = inner;
      for (int x = right; x < width_; ++x) counts_[x] = Count(x);
    }
  }
  // The window sums of the whole current row.
  void Sums(std::int32_t* sums) const { columns_.WindowSums(sums); }
  // The pixel counts of the current row's windows.
  const std::int32_t* Counts() const { return counts_.data(); }

 private:
  int Count(int x) const { return rows_ * (std::min(width_ - 1, x + radius_) - std::max(0, x - radius_) + 1); }

  const Source* source_ = nullptr;
  int width_ = 0, height_ = 0, radius_ = 0;
  int next_ = 0, removed_ = 0, rows_ = 0;
  PaddedRow columns_;
  std::vector<std::int32_t> counts_;
};

// Row access to an image view or to a private copy of it.
struct ViewRows {
  ImageView view;
  const std::uint8_t* operator()(int y) const { return view.rows[y]; }
};
struct PlaneRows {
  const std::vector<std::uint8_t>* plane;
  int width;
  const std::uint8_t* operator()(int y) const { return plane->data() + static_cast<std::size_t>(y) * width; }
};

bool CopyPlane(ImageView image, std::vector<std::uint8_t>& plane) {
  // Appended row by row into reserved room, so the plane is not first filled with zeros.
  try {
    plane.clear();
    plane.reserve(static_cast<std::size_t>(image.width) * image.height);
  } catch (...) {
    return false;
  }
  for (int y = 0; y < image.height; ++y) plane.insert(plane.end(), image.rows[y], image.rows[y] + image.width);
  return true;
}

// Border flags of row y (1 <= y <= height - 2) for columns 1..width - 2: the nine values of a
// binary 3 x 3 neighbourhood sum to 0 or 9 * 255 exactly when it is not mixed.
FP_EXTRACT_WIDE_VECTORS
void BorderFlags(const std::uint8_t* up, const std::uint8_t* mid, const std::uint8_t* down, int w, int* columns,
                 std::uint8_t* border) {
  for (int x = 0; x < w; ++x) columns[x] = up[x] + mid[x] + down[x];
  for (int x = 1; x < w - 1; ++x) {
    const int sum = columns[x - 1] + columns[x] + columns[x + 1];
    border[x] = (sum != 0 && sum != 9 * 255) ? 1 : 0;
  }
}

void BorderRow(ImageView binary, int y, std::vector<int>& columns, std::uint8_t* border) {
  BorderFlags(binary.rows[y - 1], binary.rows[y], binary.rows[y + 1], binary.width, columns.data(), border);
}

// The foreground and foreground-border indicators of the interior pixels 1..w-2 of a row.
FP_EXTRACT_WIDE_VECTORS
void IndicatorRow(const std::uint8_t* theta, const std::uint8_t* rowBorder, int w, std::uint8_t* foreground,
                  std::uint8_t* border) {
  for (int x = 1; x < w - 1; ++x) {
    const std::uint8_t fg = (theta[x] & kBackgroundBit) == 0 ? 1 : 0;
    foreground[x] = fg;
    border[x] = static_cast<std::uint8_t>(fg & rowBorder[x]);
  }
}

// Foreground pixels among 1..w-2 of a row, and foreground border pixels.
FP_EXTRACT_WIDE_VECTORS
void CountIndicators(const std::uint8_t* theta, const std::uint8_t* rowBorder, int w, int& foreground, int& borders) {
  int n = 0, k = 0;
  for (int x = 1; x < w - 1; ++x) {
    const int fg = (theta[x] & kBackgroundBit) == 0 ? 1 : 0;
    n += fg;
    k += fg & rowBorder[x];
  }
  foreground = n;
  borders = k;
}

// Scratch rows of window sums for the row loops below.
struct RowScratch {
  std::vector<std::int32_t> sums[3], extra;
  bool Allocate(int width) {
    try {
      for (int k = 0; k < 3; ++k) sums[k].assign(static_cast<std::size_t>(width), 0);
      extra.assign(static_cast<std::size_t>(width), 0);
    } catch (...) {
      return false;
    }
    return true;
  }
};

// Pixels at or above the mean of the two window means become 255, the others 0.
FP_EXTRACT_WIDE_VECTORS
void MeansRow(const std::uint8_t* in, const std::int32_t* s1, const std::int32_t* c1, const std::int32_t* s2,
              const std::int32_t* c2, int width, std::uint8_t* out) {
  for (int x = 0; x < width; ++x) {
    const std::int32_t threshold = (DivideExact(s1[x], c1[x]) + DivideExact(s2[x], c2[x])) / 2;
    out[x] = in[x] >= threshold ? 255 : 0;
  }
}

// MeansRow where both windows lie wholly inside the image row: one count each.
FP_EXTRACT_WIDE_VECTORS
void MeansRowUniform(const std::uint8_t* in, const std::int32_t* s1, HighMultiplier c1, const std::int32_t* s2,
                     HighMultiplier c2, int n, std::uint8_t* out) {
  for (int x = 0; x < n; ++x) {
    const std::int32_t threshold = (c1.Divide(s1[x]) + c2.Divide(s2[x])) / 2;
    out[x] = in[x] >= threshold ? 255 : 0;
  }
}

// Each pixel against the mean of the window its density chooses (small at or above high,
// medium at or above low, large below), compared without dividing.
FP_EXTRACT_WIDE_VECTORS
void SteeredRow(const std::uint8_t* in, const std::uint8_t* density, const RowScratch& rows, const std::int32_t* c0,
                const std::int32_t* c1, const std::int32_t* c2, int high, int low, int width, std::uint8_t* out) {
  const std::int32_t* s0 = rows.sums[0].data();
  const std::int32_t* s1 = rows.sums[1].data();
  const std::int32_t* s2 = rows.sums[2].data();
  for (int x = 0; x < width; ++x) {
    const int d = density[x];
    const std::int32_t sum = d >= high ? s0[x] : d >= low ? s1[x] : s2[x];
    const std::int32_t count = d >= high ? c0[x] : d >= low ? c1[x] : c2[x];
    out[x] = sum < (in[x] + 1) * count ? 255 : 0;
  }
}

// Border share scaled to 255 and corrected for the orientation (correction per pixel given).
FP_EXTRACT_WIDE_VECTORS
void DensityRow(const std::int32_t* borders, const std::int32_t* foreground, const std::int32_t* correction, int width,
                std::uint8_t* out) {
  for (int x = 0; x < width; ++x) {
    const std::int32_t count = foreground[x];
    const std::int32_t share = DivideExact(borders[x] * 255, count == 0 ? 1 : count);
    // share <= 255 and a correction <= 100: the unsigned division by the constant is exact.
    const auto corrected = static_cast<std::uint32_t>(share * correction[x]) / 100u;
    out[x] = count == 0 ? 0 : static_cast<std::uint8_t>(corrected);
  }
}

// Pixels 1..w-2 of a row by the majority of their 3 x 3 neighbourhood (five or more 255).
FP_EXTRACT_WIDE_VECTORS
void MajorityRow(const std::uint8_t* up, const std::uint8_t* mid, const std::uint8_t* down, int w, std::uint8_t* out) {
  for (int x = 1; x < w - 1; ++x) {
    const int sum =
        up[x - 1] + up[x] + up[x + 1] + mid[x - 1] + mid[x] + mid[x + 1] + down[x - 1] + down[x] + down[x + 1];
    out[x] = sum >= 1152 ? 255 : 0;
  }
}

}  // namespace

bool BinariseByMeans(ImageView grey, ImageView binary, const BinarisationWindows& windows) {
  const ViewRows source{grey};
  WindowSum<ViewRows> small;
  WindowSum<ViewRows> large;
  if (!small.Start(source, grey.width, grey.height, windows.small) ||
      !large.Start(source, grey.width, grey.height, windows.large))
    return false;
  RowScratch rows;
  if (!rows.Allocate(grey.width)) return false;
  for (int y = 0; y < grey.height; ++y) {
    small.Advance(y);
    large.Advance(y);
    small.Sums(rows.sums[0].data());
    large.Sums(rows.sums[1].data());
    const std::int32_t* s1 = rows.sums[0].data();
    const std::int32_t* c1 = small.Counts();
    const std::int32_t* s2 = rows.sums[1].data();
    const std::int32_t* c2 = large.Counts();
    // The stretch where neither window is clipped has one count per window.
    const int reach = std::max(windows.small, windows.large);
    const int left = std::clamp(reach, 0, grey.width);
    const int right = std::max(left, grey.width - reach);
    if (right > left && HighMultiplier::Usable(c1[left], std::int64_t{255} * c1[left]) &&
        HighMultiplier::Usable(c2[left], std::int64_t{255} * c2[left])) {
      MeansRow(grey.rows[y], s1, c1, s2, c2, left, binary.rows[y]);
      MeansRowUniform(grey.rows[y] + left, s1 + left, HighMultiplier(static_cast<std::uint32_t>(c1[left])), s2 + left,
                      HighMultiplier(static_cast<std::uint32_t>(c2[left])), right - left, binary.rows[y] + left);
      MeansRow(grey.rows[y] + right, s1 + right, c1 + right, s2 + right, c2 + right, grey.width - right,
               binary.rows[y] + right);
    } else {
      MeansRow(grey.rows[y], s1, c1, s2, c2, grey.width, binary.rows[y]);
    }
  }
  return true;
}

bool BorderDensity(ImageView binary, ImageView orientation, int radius) {
  const int w = binary.width;
  const int h = binary.height;
  // Indicator planes taken before the pass: foreground pixels and foreground border pixels.
  std::vector<std::uint8_t> foreground;
  std::vector<std::uint8_t> border;
  try {
    foreground.assign(static_cast<std::size_t>(w) * h, 0);
    border.assign(static_cast<std::size_t>(w) * h, 0);
  } catch (...) {
    return false;
  }
  std::vector<int> columns(static_cast<std::size_t>(w));
  std::vector<std::uint8_t> rowBorder(static_cast<std::size_t>(w), 0);
  for (int y = 1; y < h - 1; ++y) {
    BorderRow(binary, y, columns, rowBorder.data());
    const std::uint8_t* theta = orientation.rows[y];
    const std::size_t base = static_cast<std::size_t>(y) * w;
    IndicatorRow(theta, rowBorder.data(), w, foreground.data() + base, border.data() + base);
  }
  WindowSum<PlaneRows> n;
  WindowSum<PlaneRows> k;
  const PlaneRows fgRows{&foreground, w};
  const PlaneRows borderRows{&border, w};
  if (!n.Start(fgRows, w, h, radius) || !k.Start(borderRows, w, h, radius)) return false;
  RowScratch rows;
  if (!rows.Allocate(w)) return false;
  for (int y = 0; y < h; ++y) {
    n.Advance(y);
    k.Advance(y);
    n.Sums(rows.sums[0].data());
    k.Sums(rows.sums[1].data());
    const std::uint8_t* theta = orientation.rows[y];
    for (int x = 0; x < w; ++x) rows.extra[x] = DensityCorrection[theta[x] & 0x7F];
    DensityRow(rows.sums[1].data(), rows.sums[0].data(), rows.extra.data(), w, binary.rows[y]);
  }
  return true;
}

bool DensitySteeredBinarisation(ImageView grey, ImageView density, const BinarisationWindows& windows) {
  std::vector<std::uint8_t> before;
  if (!CopyPlane(grey, before)) return false;
  const PlaneRows source{&before, grey.width};
  WindowSum<PlaneRows> small;
  WindowSum<PlaneRows> medium;
  WindowSum<PlaneRows> large;
  if (!small.Start(source, grey.width, grey.height, windows.small) ||
      !medium.Start(source, grey.width, grey.height, windows.medium) ||
      !large.Start(source, grey.width, grey.height, windows.large))
    return false;
  RowScratch rows;
  if (!rows.Allocate(grey.width)) return false;
  for (int y = 0; y < grey.height; ++y) {
    small.Advance(y);
    medium.Advance(y);
    large.Advance(y);
    small.Sums(rows.sums[0].data());
    medium.Sums(rows.sums[1].data());
    large.Sums(rows.sums[2].data());
    SteeredRow(source(y), density.rows[y], rows, small.Counts(), medium.Counts(), large.Counts(), windows.highDensity,
               windows.lowDensity, grey.width, grey.rows[y]);
  }
  return true;
}

bool MajorityFilter(ImageView binary) {
  const int w = binary.width;
  const int h = binary.height;
  if (w >= 3 && h >= 3) {
    std::vector<std::uint8_t> before;
    if (!CopyPlane(binary, before)) return false;
    const PlaneRows rows{&before, w};
    for (int y = 1; y < h - 1; ++y) MajorityRow(rows(y - 1), rows(y), rows(y + 1), w, binary.rows[y]);
  }
  for (int y = 0; y < h; ++y) {
    binary.rows[y][0] = 255;
    binary.rows[y][w - 1] = 255;
  }
  std::fill_n(binary.rows[0], w, 255);
  std::fill_n(binary.rows[h - 1], w, 255);
  return true;
}

std::uint8_t RidgeDensity(ImageView binary, ImageView orientation) {
  long long n = 0;
  long long k = 0;
  std::vector<int> columns(static_cast<std::size_t>(binary.width));
  std::vector<std::uint8_t> rowBorder(static_cast<std::size_t>(binary.width), 0);
  for (int y = 1; y < binary.height - 1; ++y) {
    BorderRow(binary, y, columns, rowBorder.data());
    int foreground = 0, borders = 0;
    CountIndicators(orientation.rows[y], rowBorder.data(), binary.width, foreground, borders);
    n += foreground;
    k += borders;
  }
  return n == 0 ? 0 : static_cast<std::uint8_t>(k * 255 / n);
}

}  // namespace engine
