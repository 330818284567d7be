/*
 * Runs ThinRidges in place on small drawn pictures and on thick generated shapes, where ridge
 * pixels have the value 0. The small shapes are compared with exact expected pictures, while the
 * thick ones are checked by properties: the number of connected components stays the same and no
 * solid 2 x 2 block remains. A last test fixes that ridge pixels on the border of the image
 * survive.
 */
#include <gtest/gtest.h>

#include <functional>
#include <queue>

#include "engine/extract/thinning.h"
#include "skeleton_fixture.h"

namespace engine {
namespace {

using testing::Blank;
using testing::CountRidge;
using testing::FromPicture;
using testing::ToPicture;

TEST(Thinning, SmallShapes) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::vector<std::string> after;
  };
  // The square shows that a small compact blob may disappear altogether, and the line with a gap
  // that thinning may also add ridge pixels. The two-pixel line loses one pixel at each end:
  // columns 1..12 become 2..11.
  const Case cases[] = {
      {"isolated pixel survives",
       {".....", ".....", "..#..", ".....", "....."},
       {".....", ".....", "..#..", ".....", "....."}},
      {"3 x 3 square vanishes",
       {".......", ".......", "..###..", "..###..", "..###..", ".......", "......."},
       {".......", ".......", ".......", ".......", ".......", ".......", "......."}},
      {"two-pixel line thins to columns 2..11",
       {"..............", ".############.", ".############.", ".............."},
       {"..............", "..##########..", "..............", ".............."}},
      {"one missing pixel in a line is closed",
       {"...........", "..###.###..", "..........."},
       {"...........", "..#######..", "..........."}},
  };
  for (const Case& c : cases) {
    Image image = FromPicture(c.before);
    ASSERT_TRUE(ThinRidges(image.view()));
    EXPECT_EQ(ToPicture(image.view()), c.after) << c.name;
  }
}

// Number of 8-connected components of ridge pixels.
int Components(ImageView image) {
  // One flag per pixel, row by row; a flood fill from each ridge pixel not yet seen marks its
  // whole component, so the number of fills started is the number of components.
  std::vector<char> seen(static_cast<std::size_t>(image.width) * image.height, 0);
  int components = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (image.rows[y][x] != 0 || seen[y * image.width + x]) continue;
      ++components;
      std::queue<Pixel> open;
      open.push({x, y});
      // Pixels are marked when they are queued, not when they are taken out, so none enters the
      // queue twice.
      seen[y * image.width + x] = 1;
      while (!open.empty()) {
        const Pixel p = open.front();
        open.pop();
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            // The 3 x 3 step includes p itself, which is already marked and therefore skipped.
            // Diagonal neighbours count, so a one-pixel diagonal line is a single component.
            const int u = p.x + dx, v = p.y + dy;
            if (u < 0 || v < 0 || u >= image.width || v >= image.height) continue;
            if (image.rows[v][u] != 0 || seen[v * image.width + u]) continue;
            seen[v * image.width + u] = 1;
            open.push({u, v});
          }
      }
    }
  }
  return components;
}

// True when four ridge pixels form a square, which a line one pixel wide never contains. The loops
// stop one short of the last row and column because each step looks right and down.
bool HasSolidTwoByTwo(ImageView image) {
  for (int y = 0; y + 1 < image.height; ++y)
    for (int x = 0; x + 1 < image.width; ++x)
      if (image.rows[y][x] == 0 && image.rows[y][x + 1] == 0 && image.rows[y + 1][x] == 0 &&
          image.rows[y + 1][x + 1] == 0)
        return true;
  return false;
}

// Thick shapes keep their connectivity and come out one pixel wide.
TEST(Thinning, ThickShapesKeepTheirTopology) {
  struct Case {
    const char* name;
    std::function<bool(int, int)> inside;
  };
  const Case cases[] = {
      {"horizontal bar 7 thick", [](int x, int y) { return x >= 5 && x < 55 && y >= 20 && y < 27; }},
      {"diagonal band", [](int x, int y) { return x > 4 && x < 55 && std::abs((x - y) - 5) <= 3; }},
      {"ring",
       [](int x, int y) {
         const int d = (x - 30) * (x - 30) + (y - 30) * (y - 30);
         return d >= 12 * 12 && d <= 18 * 18;
       }},
      {"cross",
       [](int x, int y) { return (x >= 27 && x < 33 && y >= 5 && y < 55) || (y >= 27 && y < 33 && x >= 5 && x < 55); }},
      {"two parallel ridges",
       [](int x, int y) { return x >= 5 && x < 55 && ((y >= 10 && y < 15) || (y >= 20 && y < 25)); }},
  };
  for (const Case& c : cases) {
    Image image = Blank(60, 60);
    // Shapes stay off the outermost pixels, which thinning leaves as they are; thick ridge there
    // could not be reduced.
    for (int y = 1; y < 59; ++y)
      for (int x = 1; x < 59; ++x)
        if (c.inside(x, y)) image.at(x, y) = 0;
    // Taken before thinning because the image is overwritten. The two parallel ridges, rows 10..14
    // and 20..24, count as 2; joining them or losing one would change the number.
    const int before = Components(image.view());
    ASSERT_TRUE(ThinRidges(image.view()));
    EXPECT_EQ(Components(image.view()), before) << c.name;
    EXPECT_FALSE(HasSolidTwoByTwo(image.view())) << c.name;
    EXPECT_GT(CountRidge(image.view()), 0) << c.name;
  }
}

TEST(Thinning, FrameIsNeverChanged) {
  Image image = Blank(20, 20);
  for (int x = 0; x < 20; ++x) image.at(x, 0) = 0;  // a ridge on the outermost row
  for (int y = 0; y < 20; ++y) image.at(19, y) = 0;
  ASSERT_TRUE(ThinRidges(image.view()));
  for (int x = 0; x < 20; ++x) EXPECT_EQ(image.at(x, 0), 0);
  for (int y = 0; y < 20; ++y) EXPECT_EQ(image.at(19, y), 0);
}

}  // namespace
}  // namespace engine
