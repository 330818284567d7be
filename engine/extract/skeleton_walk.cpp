#include "engine/extract/skeleton_walk.h"

#include "engine/extract/vector_dispatch.h"

namespace engine {

FP_EXTRACT_WIDE_VECTORS
void RowNeighbourCodes(const std::uint8_t* up, const std::uint8_t* mid, const std::uint8_t* down, int width,
                       std::uint8_t* codes) {
  for (int x = 1; x < width - 1; ++x)
    codes[x] =
        static_cast<std::uint8_t>((up[x] == 0 ? 1 : 0) | (up[x + 1] == 0 ? 2 : 0) | (mid[x + 1] == 0 ? 4 : 0) |
                                  (down[x + 1] == 0 ? 8 : 0) | (down[x] == 0 ? 16 : 0) | (down[x - 1] == 0 ? 32 : 0) |
                                  (mid[x - 1] == 0 ? 64 : 0) | (up[x - 1] == 0 ? 128 : 0));
}

FP_EXTRACT_WIDE_VECTORS
void CrossingFlags(const std::uint8_t* up, const std::uint8_t* mid, const std::uint8_t* down, const std::uint8_t* theta,
                   int width, int first, int second, std::uint8_t* flags) {
  const auto a = static_cast<std::uint8_t>(first), b = static_cast<std::uint8_t>(second);
  for (int x = 1; x < width - 1; ++x) {
    // The neighbours N, NE, E, SE, S, SW, W, NW: 1 where ridge.
    const std::uint8_t n0 = up[x] == 0 ? 1 : 0, n1 = up[x + 1] == 0 ? 1 : 0, n2 = mid[x + 1] == 0 ? 1 : 0,
                       n3 = down[x + 1] == 0 ? 1 : 0, n4 = down[x] == 0 ? 1 : 0, n5 = down[x - 1] == 0 ? 1 : 0,
                       n6 = mid[x - 1] == 0 ? 1 : 0, n7 = up[x - 1] == 0 ? 1 : 0;
    const auto c = static_cast<std::uint8_t>((n0 & ~n7) + (n1 & ~n0) + (n2 & ~n1) + (n3 & ~n2) + (n4 & ~n3) +
                                             (n5 & ~n4) + (n6 & ~n5) + (n7 & ~n6));
    // Bitwise rather than short-circuit tests: the loop stays without branches and vectorises.
    const int wanted = (c == a ? 1 : 0) | (c == b ? 1 : 0);
    const int keep = (mid[x] == 0 ? 1 : 0) & ((theta[x] & kBackgroundBit) == 0 ? 1 : 0) & wanted;
    flags[x] = static_cast<std::uint8_t>(keep != 0 ? c : 0);
  }
}

Pixel TraceStep(ImageView image, Pixel at) {
  static constexpr int kOrder[8][2] = {{0, -1}, {1, 0}, {0, 1}, {-1, 0}, {1, -1}, {1, 1}, {-1, 1}, {-1, -1}};
  for (const auto& d : kOrder) {
    if (image.rows[at.y + d[1]][at.x + d[0]] == kRidge) return Pixel{at.x + d[0], at.y + d[1]};
  }
  return at;
}

Pixel TraceEnding(ImageView image, Pixel start, int maxSteps, std::vector<Pixel>& recorded) {
  recorded.clear();
  Pixel at = start;
  for (int step = 0; step < maxSteps; ++step) {
    if (at.x < 1 || at.y < 1 || at.x > image.width - 2 || at.y > image.height - 2) break;
    if (CrossingNumberAt(image, at.x, at.y) != 1) break;
    recorded.push_back(at);
    image.rows[at.y][at.x] = kValley;
    at = TraceStep(image, at);
  }
  return at;
}

void DrawSkeletonLine(ImageView image, Pixel from, Pixel to, std::uint8_t value) {
  WalkLine(from, to, 51, [&](int x, int y) {
    if (x >= 0 && y >= 0 && x < image.width && y < image.height) image.rows[y][x] = value;
    return true;
  });
  if (to.x >= 0 && to.y >= 0 && to.x < image.width && to.y < image.height) image.rows[to.y][to.x] = value;
}

int IntegerSquareRoot(int value) {
  if (value <= 0) return 0;
  int r = 0;
  // Bitwise method: exact for every int.
  int bit = 1 << 30;
  while (bit > value) bit >>= 2;
  int v = value;
  while (bit != 0) {
    if (v >= r + bit) {
      v -= r + bit;
      r = (r >> 1) + bit;
    } else {
      r >>= 1;
    }
    bit >>= 2;
  }
  return r;
}

}  // namespace engine
