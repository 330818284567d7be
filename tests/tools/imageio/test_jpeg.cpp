// JPEG input: grey, colour and progressive files read back close to what was written, and
// damaged or lying files refused with a reason, before their pixels are allocated and
// without a word from the library on standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/tools/imageio/jpeg_writer.h"
#include "tools/imageio/imageio.h"

namespace {

// A smooth picture, which JPEG keeps closely.
imageio::GreyImage Smooth(int w, int h) {
  imageio::GreyImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.pixels[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(40 + x + 2 * y);
  return img;
}

// Position of the first marker `code` (FF code) in the file, or npos.
std::size_t FindMarker(const std::vector<std::uint8_t>& bytes, std::uint8_t code) {
  for (std::size_t i = 2; i + 1 < bytes.size(); ++i)
    if (bytes[i] == 0xFF && bytes[i + 1] == code) return i;
  return std::string::npos;
}

// The file with its frame header's size rewritten (baseline or progressive frame).
std::vector<std::uint8_t> Claiming(std::vector<std::uint8_t> bytes, int w, int h) {
  std::size_t at = FindMarker(bytes, 0xC0);
  if (at == std::string::npos) at = FindMarker(bytes, 0xC2);
  EXPECT_NE(at, std::string::npos);
  bytes[at + 5] = static_cast<std::uint8_t>(h >> 8);
  bytes[at + 6] = static_cast<std::uint8_t>(h);
  bytes[at + 7] = static_cast<std::uint8_t>(w >> 8);
  bytes[at + 8] = static_cast<std::uint8_t>(w);
  return bytes;
}

// A progressive file whose first scan (header and data, up to the next marker) is repeated
// `times` more times: every repeat is one more pass over the image.
std::vector<std::uint8_t> RepeatingFirstScan(const std::vector<std::uint8_t>& bytes, int times) {
  const std::size_t start = FindMarker(bytes, 0xDA);
  std::size_t end = start + 2;
  while (end + 1 < bytes.size() &&
         !(bytes[end] == 0xFF && bytes[end + 1] != 0x00 && (bytes[end + 1] < 0xD0 || bytes[end + 1] > 0xD7)))
    ++end;
  std::vector<std::uint8_t> out(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
  for (int i = 0; i < times; ++i)
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start),
               bytes.begin() + static_cast<std::ptrdiff_t>(end));
  out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(end), bytes.end());
  return out;
}

TEST(Jpeg, GreyColourAndProgressiveFilesReadBackAsGrey) {
  const imageio::GreyImage original = Smooth(64, 48);
  struct Case {
    const char* name;
    bool colour, progressive;
  };
  for (const Case& c : {Case{"grey", false, false}, Case{"colour", true, false}, Case{"progressive", false, true},
                        Case{"colour progressive", true, true}}) {
    const auto bytes = imageio_test::EncodeJpeg(original, c.colour, c.progressive);
    imageio::GreyImage back;
    std::string error;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(imageio::DecodeImage(bytes.data(), bytes.size(), back, error)) << c.name << ": " << error;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    ASSERT_EQ(back.width, 64) << c.name;
    ASSERT_EQ(back.height, 48) << c.name;
    int worst = 0;
    for (std::size_t i = 0; i < back.pixels.size(); ++i)
      worst = std::max(worst, std::abs(back.pixels[i] - original.pixels[i]));
    EXPECT_LE(worst, 6) << c.name;
  }
}

TEST(Jpeg, DamagedOrLyingFilesAreRefusedSilently) {
  const auto good = imageio_test::EncodeJpeg(Smooth(64, 48));
  const auto progressive = imageio_test::EncodeJpeg(Smooth(64, 48), false, true);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* says;
  };
  const Case cases[] = {
      {"cut in half", std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2)),
       "JPEG"},
      {"headers only",
       std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(FindMarker(good, 0xDA))), "JPEG"},
      {"size past every limit", Claiming(good, 20000, 20000), "unsupported image size"},
      {"more pixels than its bytes hold", Claiming(good, 4000, 4000), "cannot hold"},
      {"endless progressive scans", RepeatingFirstScan(progressive, 150), "progressive scans"},
  };
  for (const auto& c : cases) {
    imageio::GreyImage img;
    std::string error;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(imageio::DecodeImage(c.bytes.data(), c.bytes.size(), img, error)) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_TRUE(img.pixels.empty()) << c.name;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
  }
}

TEST(Jpeg, WsqFilesAreNamedAndRefused) {
  // The start of a wavelet-compressed fingerprint file: its start-of-image and comment markers.
  const std::vector<std::uint8_t> wsq = {0xFF, 0xA0, 0xFF, 0xA8, 0x00, 0x05, 'N', 'I', 'S'};
  imageio::GreyImage img;
  std::string error;
  EXPECT_FALSE(imageio::DecodeImage(wsq.data(), wsq.size(), img, error));
  EXPECT_NE(error.find("WSQ images are not supported"), std::string::npos) << error;
}

}  // namespace
