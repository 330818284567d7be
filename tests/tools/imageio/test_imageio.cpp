#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/imageio/imageio.h"

namespace {

imageio::GreyImage Ramp(int w, int h) {
  imageio::GreyImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.pixels[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>((x * 7 + y * 13) & 0xFF);
  return img;
}

std::filesystem::path TempFile(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("fp_imageio_" + std::to_string(::getpid()) + "_" + name);
}

TEST(ImageIo, PngAndPgmRoundTripKeepEveryPixel) {
  const auto original = Ramp(37, 23);
  for (const char* ext : {"png", "pgm"}) {
    auto path = TempFile(std::string("rt.") + ext);
    std::string error;
    bool written =
        std::string(ext) == "png" ? imageio::WritePng(path, original, error) : imageio::WritePgm(path, original, error);
    ASSERT_TRUE(written) << error;
    imageio::GreyImage back;
    ASSERT_TRUE(imageio::ReadImage(path, back, error)) << error;
    EXPECT_EQ(back.width, 37);
    EXPECT_EQ(back.height, 23);
    EXPECT_EQ(back.pixels, original.pixels) << ext;
    std::filesystem::remove(path);
  }
}

TEST(ImageIo, BottomUpPalettedBmpIsReadTopDown) {
  // 2 x 2, 8 bits, palette entry i = grey i; rows stored bottom-up, padded to 4 bytes.
  std::vector<std::uint8_t> bmp(54 + 1024 + 8, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  put32(2, static_cast<std::uint32_t>(bmp.size()));
  put32(10, 54 + 1024);
  put32(14, 40);
  put32(18, 2);
  put32(22, 2);
  bmp[26] = 1;
  bmp[28] = 8;
  for (int i = 0; i < 256; ++i) bmp[54 + 4 * i] = bmp[55 + 4 * i] = bmp[56 + 4 * i] = static_cast<std::uint8_t>(i);
  const std::size_t px = 54 + 1024;
  bmp[px + 0] = 30;  // bottom row
  bmp[px + 1] = 40;
  bmp[px + 4] = 10;  // top row
  bmp[px + 5] = 20;
  imageio::GreyImage img;
  std::string error;
  ASSERT_TRUE(imageio::DecodeImage(bmp.data(), bmp.size(), img, error)) << error;
  EXPECT_EQ(img.pixels, (std::vector<std::uint8_t>{10, 20, 30, 40}));
}

TEST(ImageIo, DamagedOrForeignBytesGiveAnErrorNotACrash) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"text", {'h', 'e', 'l', 'l', 'o'}},
      {"png signature only", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}},
      {"truncated bmp", {'B', 'M', 0, 0}},
      {"pgm with huge size",
       {'P', '5', ' ', '9', '9', '9', '9', '9', ' ', '9', '9', '9', '9', '9', ' ', '2', '5', '5', '\n'}},
      {"pgm missing pixels", {'P', '5', ' ', '4', ' ', '4', ' ', '2', '5', '5', '\n', 1, 2}},
      {"tiff header only", {'I', 'I', '*', 0, 8, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    imageio::GreyImage img;
    std::string error;
    EXPECT_FALSE(imageio::DecodeImage(c.bytes.data(), c.bytes.size(), img, error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(ImageIo, MissingFileNamesThePath) {
  imageio::GreyImage img;
  std::string error;
  EXPECT_FALSE(imageio::ReadImage("/nonexistent/dir/x.png", img, error));
  EXPECT_NE(error.find("/nonexistent/dir/x.png"), std::string::npos);
}

TEST(ImageIo, RealDatasetTiffWhenPresent) {
  const char* shared = std::getenv("FP_SHARED_DATA");
  std::filesystem::path file = std::filesystem::path(shared ? shared : "") / "fvc2002" / "DB1_B" / "101_1.tif";
  if (!shared || !std::filesystem::exists(file)) GTEST_SKIP() << "shared fingerprint data not present";
  imageio::GreyImage img;
  std::string error;
  ASSERT_TRUE(imageio::ReadImage(file, img, error)) << error;
  EXPECT_EQ(img.width, 388);
  EXPECT_EQ(img.height, 374);
}

}  // namespace
