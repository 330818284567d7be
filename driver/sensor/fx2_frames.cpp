/*
 * Works out, from pixels alone, how a capture should be exposed and whether a finger is present,
 * and reshapes frames between the stages of a capture. The functions keep no state: each works on
 * images the caller owns and has already sized. An exposure estimate from CalculateExposureA can
 * serve as e1 for ChooseExposurePath, and its kScaleFrame answer is the case ScaleDarkness is
 * written for. Levels run from 0 for black to 255 for white, with the background taken as the
 * bright side.
 */
#include "driver/sensor/fx2_frames.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "driver/diag/log.h"

namespace driver {

namespace {

// The minimum is applied last and wins if the bounds cross: value 7 with minimum 10 and maximum 5
// gives 10.
std::int32_t ClampExposure(std::int32_t value, std::int32_t minimum, std::int32_t maximum) {
  return std::max(std::min(value, maximum), minimum);
}

bool Fits(const GrayImage& image, int width, int height) {
  return image.width() >= width && image.height() >= height;
}

}  // namespace

std::int32_t CalculateExposureA(const GrayImage& frame, std::int32_t minimum, std::int32_t maximum,
                                std::int32_t reference) {
  WriteLog("[%s(%d)] ref=%d (%d~%d)\n", __func__, __LINE__, reference, minimum, maximum);
  std::array<std::int64_t, 256> hist{};
  const std::uint8_t* pixels = frame.data();
  const std::int64_t n = static_cast<std::int64_t>(frame.size());
  std::int64_t sum = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    ++hist[pixels[i]];
    sum += pixels[i];
  }
  // Must come before the average is logged, which divides by n.
  if (n <= 0) return reference;
  WriteLog("[%s(%d)]avg=%d\n", __func__, __LINE__, static_cast<int>(sum / n));

  // Background: the mean of the brightest quarter.
  std::int64_t c = 0, weighted = 0;
  for (int v = 255; v >= 0; --v) {
    c += hist[static_cast<std::size_t>(v)];
    weighted += hist[static_cast<std::size_t>(v)] * v;
    // The bin that passes the quarter is counted whole, so c may be far more than n / 4. With 400
    // pixels the walk ends once c reaches 101.
    if (c > n / 4) break;
  }
  if (c <= 0) return reference;
  // The cap at 245 keeps a nearly white background from counting as the ridge side's upper limit.
  // An all-white frame gets 245, finds nothing darker and returns reference below.
  const int avgBack = static_cast<int>(std::min<std::int64_t>(weighted / c, 245));
  WriteLog("[%s(%d)] #2 avgBack=%d (%.1f%%)\n", __func__, __LINE__, avgBack,
           static_cast<double>(static_cast<float>(c) * 100.0f / static_cast<float>(n)));

  std::int64_t d = 0;
  for (int v = 0; v < avgBack; ++v) d += hist[static_cast<std::size_t>(v)];
  if (d <= 0 || avgBack <= 0) return reference;

  // Ridge level, from the bin where five eighths of the darker pixels are
  // reached (that bin's share alone).
  std::int64_t c2 = 0, p = 0;
  for (int v = 0; v < avgBack; ++v) {
    c2 += hist[static_cast<std::size_t>(v)];
    if (c2 >= (5 * d) / 8) {
      p = hist[static_cast<std::size_t>(v)] * v;
      break;
    }
  }
  // With a single darker pixel the target 5 * 1 / 8 is 0, so the loop stops at bin 0 with c2
  // possibly 0; this return prevents the division by zero.
  if (c2 == 0) return reference;
  // With d = 800 the target is 500. If 300 pixels lie below bin 100 and 300 in it, c2 = 600, p =
  // 30000 and avgHigh = 255 - 50 = 205. Since v is at most 244, avgHigh lies between 11 and 255.
  const int avgHigh = static_cast<int>(255 - p / c2);
  WriteLog("[%s(%d)] #4 avgHigh=%d (%.1f%%)\n", __func__, __LINE__, avgHigh,
           static_cast<double>(static_cast<float>(c2) * 100.0f / static_cast<float>(d)));

  // Faint ridges shorten the exposure: 250 gives factor 1 and no change, 255 gives 30 / 25 = 1.2
  // and divides reference by 1.44. The divisor cannot reach 0 because avgHigh is at most 255.
  if (avgHigh >= 250) {
    const double factor = 30.0 / (280 - avgHigh);
    const auto result = ClampExposure(static_cast<std::int32_t>(reference / (factor * factor)), minimum, maximum);
    WriteLog("[%s(%d)] #5 retValue=%d\n", __func__, __LINE__, result);
    return result;
  }
  // The factor is 1 at avgHigh 245 and grows as the value falls: 205 gives 100 / 60, squared about
  // 2.78, so a reference of 100 becomes 277 before clamping.
  const double factor = (305 - avgHigh) / 60.0;
  std::int32_t result = ClampExposure(static_cast<std::int32_t>(factor * factor * reference), minimum, maximum);
  WriteLog("[%s(%d)] #6 retValue=%d\n", __func__, __LINE__, result);

  // Dark floor: the level under which one pixel in 1024 lies.
  std::int64_t c3 = 0;
  int vmin = 0;
  for (vmin = 0; vmin < avgHigh; ++vmin) {
    c3 += hist[static_cast<std::size_t>(vmin)];
    if (c3 >= n / 1024) break;
  }
  // vmin equal to avgBack would divide by zero in the next step. In a frame of fewer than 1024
  // pixels the target is 0, so the search ends at bin 0 and c3 may be 0.
  if (avgHigh <= 0 || c3 == 0 || vmin == avgBack) return result;
  // Can raise the result but not lower it, apart from the clamp. With avgBack 200, vmin 30 and
  // reference 100 the candidate is 25500 / 170 = 150.
  result = ClampExposure(std::max(result, (reference * 255) / (avgBack - vmin)), minimum, maximum);
  WriteLog("[%s(%d)] #7 retValue=%d\n", __func__, __LINE__, result);
  return result;
}

std::int32_t SetInStdBuffer(const GrayImage& half, GrayImage& standard) {
  constexpr int kHalfRows = 408, kHalfColumns = 640, kPairs = 620;
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  if (half.size() < static_cast<std::size_t>(kHalfRows) * kHalfColumns || standard.width() != 1240 ||
      standard.height() != 422) {
    return 0;
  }
  // Filling first is what leaves rows 408 to 421 white, since the loop stops before them.
  standard.Fill(255);
  // The half-width rows are read as 640-pixel rows of the frame's block.
  const std::uint8_t* src = half.data();
  for (int row = 0; row < kHalfRows; ++row) {
    const std::uint8_t* h = src + static_cast<std::size_t>(row) * kHalfColumns;
    std::uint8_t* s = standard.row(row);
    // Only 620 of the 640 columns are used, so h[j + 1] stays inside the row. Neighbours 10 and 13
    // give the output pair 10 and (10 + 13 + 1) >> 1 = 12.
    for (int j = 0; j < kPairs; ++j) {
      s[2 * j] = h[j];
      s[2 * j + 1] = static_cast<std::uint8_t>((h[j] + h[j + 1] + 1) >> 1);
    }
  }
  WriteLog("[%s(%d)]DONE\n", __func__, __LINE__);
  return 1;
}

bool CheckFingerArea(const GrayImage& a, const GrayImage& b, GrayImage& average, GrayImage& edge,
                     std::vector<std::int32_t>& counters, int blockWidth, int blockHeight, int width, int height,
                     int threshold, int* mean) {
  // Three rows and columns are the least that give a sample point neighbours on all sides.
  if (blockWidth < 1 || blockHeight < 1 || width < 3 || height < 3) return false;
  for (const GrayImage* image : {&a, &b, static_cast<const GrayImage*>(&average), static_cast<const GrayImage*>(&edge)})
    if (!Fits(*image, width, height)) return false;
  // Five blocks' worth of each dimension is left out as a margin, and the rest is centred: a width
  // of 160 with 16-pixel blocks gives 5 blocks starting at column 40.
  const int bx = width / blockWidth - 5, by = height / blockHeight - 5;
  const int blocks = bx * by;
  if (bx < 1 || by < 1) return false;
  const int mx = (width - bx * blockWidth + 1) / 2, my = (height - by * blockHeight + 1) / 2;
  counters.assign(static_cast<std::size_t>(blocks), 0);

  int darkest = 255;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t *ra = a.row(y), *rb = b.row(y);
    std::uint8_t* avg = average.row(y);
    std::uint8_t* e = edge.row(y);
    for (int x = 0; x < width; ++x) {
      avg[x] = static_cast<std::uint8_t>((ra[x] + rb[x] + 1) >> 1);
      darkest = std::min<int>(darkest, avg[x]);
      // Clearing every pixel matters because the block count below looks at all of them, while
      // only the sample points are filled in.
      e[x] = 0;
    }
  }
  const int floor = std::min(darkest + 5, 255);

  // Edges and smoothed levels at every 8th row and every 4th column; points
  // at the darkest level count as edges (a uniform frame passes).
  std::int64_t levelSum = 0, points = 0;
  for (int r = 1; r <= height - 2; r += 8) {
    const std::uint8_t *up = average.row(r - 1), *mid = average.row(r), *down = average.row(r + 1);
    std::uint8_t* e = edge.row(r);
    for (int c = 1; c <= width - 2; c += 4) {
      const int centre = mid[c];
      // Sum of the vertical and horizontal second differences: a centre of 140 between 100 above
      // and below, with 140 on both sides, gives 80 + 0. An even slope gives 0.
      const int strength = std::abs(up[c] + down[c] - 2 * centre) + std::abs(mid[c - 1] + mid[c + 1] - 2 * centre);
      e[c] = static_cast<std::uint8_t>(strength & 0xFF);
      // Weighted mean with the centre counted four times and each neighbour once; the 4 rounds the
      // division by 8.
      const int s = (up[c] + 4 * centre + down[c] + mid[c - 1] + mid[c + 1] + 4) >> 3;
      if (s <= floor) e[c] = 255;
      levelSum += s;
      ++points;
    }
  }

  // Blocks of the window, whose rows are shifted down by half a block width.
  int good = 0;
  const int rowEnd = std::min(height - my + blockWidth / 2, height);
  const int colEnd = std::min(width, width - mx);
  int rowsInBand = 0;
  for (int y = my + blockWidth / 2; y < rowEnd; ++y) {
    const std::uint8_t* e = edge.row(y);
    for (int x = mx; x < colEnd; ++x) {
      // k is the block's column only. The counters serve one band of blocks at a time and are
      // cleared after each, so entries beyond the first bx stay 0.
      const int k = (x - mx) / blockWidth;
      if (k < blocks && e[x] > 10) ++counters[static_cast<std::size_t>(k)];
    }
    if (++rowsInBand == blockHeight) {
      rowsInBand = 0;
      for (auto& counter : counters) {
        // A 16 x 16 block holds 2 x 4 = 8 sample points, of which at least six must be edges.
        if (counter > 5) ++good;
        counter = 0;
      }
    }
  }
  if (mean != nullptr && points > 0) *mean = static_cast<int>((levelSum + points / 2) / points);
  // With 12 good blocks of 20 the left side is 600, which passes thresholds up to 150. The mean is
  // stored before this verdict, so it is set for a rejected frame too.
  return (good * 1000) / blocks >= threshold * 4;
}

ExposurePath ChooseExposurePath(std::int32_t e, std::int32_t e1) {
  constexpr std::int32_t kStep = 150;
  // For e = 1000, estimates 851 to 1000 keep the frame, 1001 to 1149 scale it, and 850 or 1150
  // call for a second one.
  if (e - kStep < e1 && e1 <= e) return ExposurePath::kKeepFrame;
  if (e < e1 && e1 < e + kStep) return ExposurePath::kScaleFrame;
  return ExposurePath::kSecondFrame;
}

void ScaleDarkness(const GrayImage& first, GrayImage& final, std::int32_t e1, std::int32_t e) {
  // Sizes may differ: only the common part is written and the rest of final stays as it was.
  const std::size_t count = std::min(first.size(), final.size());
  const std::uint8_t* src = first.data();
  std::uint8_t* dst = final.data();
  if (e <= 0) {  // no exposure to scale from (an exposure value of 0 was set)
    std::copy_n(src, count, dst);
    return;
  }
  // Darkness is the distance from white: level 155 with e = 500 and e1 = 600 goes from 100 to 120
  // and becomes 135. The clamp catches dark pixels that would fall below 0.
  for (std::size_t i = 0; i < count; ++i)
    dst[i] = static_cast<std::uint8_t>(std::clamp(255 - ((255 - src[i]) * e1) / e, 0, 255));
}

int NormaliseFromDarkest(GrayImage& frame) {
  std::uint8_t* pixels = frame.data();
  const std::size_t count = frame.size();
  int m = 255;
  for (std::size_t i = 0; i < count; ++i) m = std::min<int>(m, pixels[i]);
  // Past this point the divisor 256 - m lies between 1 and 255. With m = 56, level 156 becomes 100
  // * 256 / 200 = 128.
  if (m <= 0) return m;
  for (std::size_t i = 0; i < count; ++i)
    pixels[i] = static_cast<std::uint8_t>(std::clamp(((pixels[i] - m) * 256) / (256 - m), 0, 255));
  return m;
}

void FlipVertically(GrayImage& frame) {
  // The two rows meet in the middle, so the centre row of an odd height stays in place.
  for (int top = 0, bottom = frame.height() - 1; top < bottom; ++top, --bottom)
    std::swap_ranges(frame.row(top), frame.row(top) + frame.width(), frame.row(bottom));
}

}  // namespace driver
