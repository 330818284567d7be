#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "extract_test_support.h"
#include "tools/extract_render/extract_render.h"

namespace engine {
namespace {

bool IsColour(const imageio::RgbImage& image, int x, int y, int r, int g, int b) {
  const std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3];
  return p[0] == r && p[1] == g && p[2] == b;
}

TEST(StagePictures, BlockSegmentsRunAlongTheOrientationClockwiseWithYDown) {
  struct Case {
    int units;
    int dx, dy;  // a pixel the segment must cover, relative to the block centre
  };
  for (const Case& c : {Case{0, 5, 0}, Case{60, 0, 5}, Case{30, 4, 4}, Case{90, 4, -4}}) {
    const Image grey = testing::Flat(16, 16, 128);
    Image map = testing::Flat(1, 1, static_cast<int>(c.units));
    imageio::RgbImage canvas = extract_render::Canvas(grey);
    extract_render::DrawBlockOrientation(canvas, map);
    EXPECT_TRUE(IsColour(canvas, 8 + c.dx, 8 + c.dy, 230, 20, 20)) << "orientation " << c.units;
    EXPECT_TRUE(IsColour(canvas, 8 - c.dx, 8 - c.dy, 230, 20, 20)) << "orientation " << c.units;
  }
}

TEST(StagePictures, SingularPointDirectionIsCountedWithYUp) {
  const Image grey = testing::Flat(80, 80, 128);
  imageio::RgbImage canvas = extract_render::Canvas(grey);
  const SingularPoint core{40, 40, 90, 1};
  extract_render::DrawSingularPoints(canvas, std::span(&core, 1));
  EXPECT_TRUE(IsColour(canvas, 40, 20, 255, 0, 0)) << "the line of direction 90 points up";
  EXPECT_FALSE(IsColour(canvas, 40, 60, 255, 0, 0));
}

TEST(StagePictures, EveryFrontStageIsWritten) {
  const Image grey = testing::Stripes(64, 80, 20);
  extract_render::FrontStages stages;
  std::string error;
  ASSERT_TRUE(extract_render::RunFrontStages(grey, stages, error)) << error;
  const auto dir = std::filesystem::temp_directory_path() / ("stage-pictures-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> written;
  ASSERT_TRUE(extract_render::WriteFrontStagePictures(stages, dir.string(), "p-", written, error)) << error;
  EXPECT_EQ(written.size(), 9u);
  for (const std::string& path : written) {
    imageio::GreyImage back;
    EXPECT_TRUE(imageio::ReadImage(path, back, error)) << path << ": " << error;
    EXPECT_EQ(back.width % 64, 0);
  }
  std::filesystem::remove_all(dir);

  EXPECT_FALSE(extract_render::RunFrontStages(testing::Flat(33, 100, 0), stages, error));
  EXPECT_NE(error.find("33"), std::string::npos);
}

}  // namespace
}  // namespace engine
