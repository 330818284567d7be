// Walking a one-pixel-wide ridge skeleton (ridge pixels 0, everything else 255): neighbour
// codes, crossing numbers, the trace step, the ending trace and the two line rasterisers used
// to join and redraw skeleton pieces.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/extract/image.h"
#include "engine/extract/tables.h"

namespace engine {

inline constexpr std::uint8_t kRidge = 0;
inline constexpr std::uint8_t kValley = 255;

struct Pixel {
  int x = 0;
  int y = 0;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};

// The first x in from..end-1 with row[x] a ridge pixel, or end. A skeleton is mostly valley,
// so eight pixels are tested at a time (a word without a zero byte holds no ridge pixel).
inline int NextRidge(const std::uint8_t* row, int from, int end) {
  static_assert(kRidge == 0, "the word test looks for zero bytes");
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  int x = from;
  for (; x + 8 <= end; x += 8) {
    std::uint64_t word;
    std::memcpy(&word, row + x, sizeof word);
    const std::uint64_t zeros = (word - kOnes) & ~word & (kOnes << 7);
    if (zeros == 0) continue;
    // Only bytes above a zero byte can be flagged falsely (by the borrow), so the lowest flag
    // is the first zero byte, which on a little-endian machine is the first in memory.
    if constexpr (std::endian::native == std::endian::little) return x + std::countr_zero(zeros) / 8;
    break;
  }
  while (x < end && row[x] != kRidge) ++x;
  return x;
}

// Bit 0..7 set when N, NE, E, SE, S, SW, W, NW of (x, y) is a ridge pixel. (x, y) must have
// all eight neighbours inside the image.
inline int NeighbourCode(ImageView image, int x, int y) {
  const std::uint8_t* up = image.rows[y - 1] + x;
  const std::uint8_t* mid = image.rows[y] + x;
  const std::uint8_t* down = image.rows[y + 1] + x;
  return (up[0] == 0 ? 1 : 0) | (up[1] == 0 ? 2 : 0) | (mid[1] == 0 ? 4 : 0) | (down[1] == 0 ? 8 : 0) |
         (down[0] == 0 ? 16 : 0) | (down[-1] == 0 ? 32 : 0) | (mid[-1] == 0 ? 64 : 0) | (up[-1] == 0 ? 128 : 0);
}

// NeighbourCode of the pixels 1..width-2 of the row `mid` (between `up` and `down`) into
// codes[1..width-2], in one loop without branches.
void RowNeighbourCodes(const std::uint8_t* up, const std::uint8_t* mid, const std::uint8_t* down, int width,
                       std::uint8_t* codes);

// 1 marks a ridge end, 3 a bifurcation, 0 an isolated pixel.
inline int CrossingNumberAt(ImageView image, int x, int y) {
  return CrossingNumber[NeighbourCode(image, x, y)];
}

// Calls visit(pixel, crossing number) for every ridge pixel at least `margin` (1 or more) from
// the image's edges that is not marked background in `orientation`, row by row, the skeleton
// as the visits leave it: a row's neighbour codes are taken once, and again after every visit
// that returns true (it may have changed the skeleton). Without room for a row of codes each
// pixel's code is taken alone.
template <typename Visit>
void ForEachForegroundCrossing(ImageView skeleton, ImageView orientation, int margin, Visit visit) {
  std::vector<std::uint8_t> codes;
  try {
    codes.assign(static_cast<std::size_t>(skeleton.width > 0 ? skeleton.width : 0), 0);
  } catch (...) {
    codes.clear();
  }
  const bool rowCodes = !codes.empty();
  const int end = skeleton.width - margin;
  for (int y = margin; y < skeleton.height - margin; ++y) {
    const std::uint8_t* row = skeleton.rows[y];
    const std::uint8_t* theta = orientation.rows[y];
    auto look = [&] {
      if (rowCodes) RowNeighbourCodes(skeleton.rows[y - 1], row, skeleton.rows[y + 1], skeleton.width, codes.data());
    };
    look();
    for (int x = margin; (x = NextRidge(row, x, end)) < end; ++x) {
      if ((theta[x] & kBackgroundBit) != 0) continue;
      if (visit(Pixel{x, y}, rowCodes ? CrossingNumber[codes[x]] : CrossingNumberAt(skeleton, x, y))) look();
    }
  }
}

// Moves to the first ridge neighbour in the order N, E, S, W, NE, SE, SW, NW; stays put when
// there is none. Four-neighbours come first so that a trace follows the skeleton's corners.
Pixel TraceStep(ImageView image, Pixel at);

// The ending trace from a ridge end: at most maxSteps times, stop when the position leaves
// the image less its outermost rows and columns or its crossing number is not 1, otherwise
// record the pixel, erase it (255) and take a trace step. `recorded` receives the erased
// pixels in order (it is cleared first); the return value is where the trace stopped. The
// caller restores the recorded pixels (RestoreRidge) when the trace was only a look.
Pixel TraceEnding(ImageView image, Pixel start, int maxSteps, std::vector<Pixel>& recorded);

inline void RestoreRidge(ImageView image, const std::vector<Pixel>& pixels) {
  for (const Pixel& p : pixels) image.rows[p.y][p.x] = kRidge;
}
inline void EraseRidge(ImageView image, const std::vector<Pixel>& pixels) {
  for (const Pixel& p : pixels) image.rows[p.y][p.x] = kValley;
}

// Integer line rasteriser: steps one pixel at a time along the axis of the larger difference
// and carries an accumulator of 100 * (smaller difference) / |larger difference| per step
// that moves the other coordinate by +1 (subtracting 100) once it reaches `upAt`, and by -1
// (adding 100) once it falls to -50 or below. Calls visit(x, y) for the |larger difference| + 1
// pixels starting at `from`; visit returns false to stop early. With upAt = 51 this is the
// line of the skeleton repair and of the singular-point ray; the gap join uses upAt = 50.
template <typename Visit>
void WalkLine(Pixel from, Pixel to, int upAt, Visit&& visit) {
  const int dx = to.x - from.x;
  const int dy = to.y - from.y;
  const int adx = dx < 0 ? -dx : dx;
  const int ady = dy < 0 ? -dy : dy;
  const bool alongX = adx >= ady;
  const int steps = alongX ? adx : ady;
  const int majorStep = alongX ? (dx < 0 ? -1 : 1) : (dy < 0 ? -1 : 1);
  const int increment = steps == 0 ? 0 : 100 * (alongX ? dy : dx) / steps;
  int x = from.x;
  int y = from.y;
  int accumulator = 0;
  if (!visit(x, y)) return;
  for (int i = 0; i < steps; ++i) {
    int& major = alongX ? x : y;
    int& minor = alongX ? y : x;
    major += majorStep;
    accumulator += increment;
    if (accumulator >= upAt) {
      ++minor;
      accumulator -= 100;
    } else if (accumulator <= -50) {
      --minor;
      accumulator += 100;
    }
    if (!visit(x, y)) return;
  }
}

// Draws the line from `from` to `to` (both ends included) in `value`, clipped to the image.
void DrawSkeletonLine(ImageView image, Pixel from, Pixel to, std::uint8_t value);

// |a - b| folded into 0..180 for angles in degrees 0..359.
inline int AngleDifference(int a, int b) {
  int d = a - b;
  if (d < 0) d = -d;
  d %= 360;
  return d > 180 ? 360 - d : d;
}

// Largest integer whose square does not exceed value (value >= 0).
int IntegerSquareRoot(int value);

}  // namespace engine
