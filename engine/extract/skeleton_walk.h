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

// For the pixels 1..width-2 of the row `mid` (between `up` and `down`; `theta` its pixel
// orientations): flags[x] = the crossing number of x where x is a ridge pixel not marked
// background whose crossing number is `first` or `second` (both 1 or more), else 0. The
// crossing number counts the neighbours that are ridge while the one before them (going
// round N, NE, .., NW) is not, as the CrossingNumber table holds it; one loop without
// branches. flags[0] and flags[width-1] are left alone.
void CrossingFlags(const std::uint8_t* up, const std::uint8_t* mid, const std::uint8_t* down, const std::uint8_t* theta,
                   int width, int first, int second, std::uint8_t* flags);

// Calls visit(pixel, crossing number) for every ridge pixel at least `margin` (1 or more) from
// the image's edges, not marked background in `orientation`, whose crossing number is `first`
// or `second`, row by row, the skeleton as the visits leave it: a row's candidates are found
// once, and again after every visit that returns true (it may have changed the skeleton).
template <typename Visit>
void ForEachForegroundCrossing(ImageView skeleton, ImageView orientation, int margin, int first, int second,
                               Visit visit) {
  const int width = skeleton.width;
  if (width < 2 * margin + 1) return;
  std::vector<std::uint8_t> flags;
  try {
    flags.assign(static_cast<std::size_t>((width + 7) / 8 * 8 + 8), 0);
  } catch (...) {
    // Without room for a row of flags each ridge pixel is looked at alone.
    for (int y = margin; y < skeleton.height - margin; ++y)
      for (int x = margin; (x = NextRidge(skeleton.rows[y], x, width - margin)) < width - margin; ++x) {
        if ((orientation.rows[y][x] & kBackgroundBit) != 0) continue;
        const int c = CrossingNumberAt(skeleton, x, y);
        if (c == first || c == second) visit(Pixel{x, y}, c);
      }
    return;
  }
  for (int y = margin; y < skeleton.height - margin; ++y) {
    auto look = [&] {
      CrossingFlags(skeleton.rows[y - 1], skeleton.rows[y], skeleton.rows[y + 1], orientation.rows[y], width, first,
                    second, flags.data());
      for (int x = 1; x < margin; ++x) flags[x] = 0;
      for (int x = width - margin; x < width - 1; ++x) flags[x] = 0;
    };
    look();
    // Eight flags a word: most words of a skeleton row hold none.
    for (int x0 = 0; x0 < width; x0 += 8) {
      std::uint64_t word;
      std::memcpy(&word, flags.data() + x0, sizeof word);
      while (word != 0) {
        const int lane = std::countr_zero(word) / 8;
        const int x = x0 + lane;
        if (visit(Pixel{x, y}, flags[x])) {
          look();
          std::memcpy(&word, flags.data() + x0, sizeof word);
        }
        word = lane == 7 ? 0 : word & (~std::uint64_t{0} << (8 * (lane + 1)));
      }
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
