/*
 * Checks that image files decode to the right grey pixels, and that damaged, foreign or lying ones
 * are refused with a reason. Inputs are synthetic: a ramp picture written out and read back, files
 * assembled byte by byte, or valid files patched afterwards. They go to DecodeImage as bytes or to
 * ReadImage as a path, and both report failure through a false result and an error string. Several
 * tests also capture standard error, so that a decoding library printing its own messages counts
 * as a failure. Temporary files carry the process id and are removed by the test that made them,
 * and the one test on real data skips itself when the data is absent.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/imageio/imageio.h"

namespace {

// Neighbours differ by 7 across and 13 down, so shifted or swapped rows and columns show up in a
// comparison. Values wrap at 256: pixel (36, 22) is 252 + 286 = 538, stored as 26.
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

// Only builds the path. The process id keeps test programs running at the same time apart; within
// one process the caller must choose distinct names and remove the file.
std::filesystem::path TempFile(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("fp_imageio_" + std::to_string(::getpid()) + "_" + name);
}

// The sides are odd and unequal, so a row padded to an even length or a swapped width and height
// would not pass.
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
  // BMP fields are little-endian: the lowest byte goes first.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  put32(2, static_cast<std::uint32_t>(bmp.size()));
  // The pixels follow the 14-byte file header, the 40-byte info header and a palette of 256
  // entries of 4 bytes.
  put32(10, 54 + 1024);
  put32(14, 40);
  put32(18, 2);
  // A positive height is what declares the rows bottom-up; a negative one would mean top-down.
  put32(22, 2);
  bmp[26] = 1;
  bmp[28] = 8;
  // Each entry is blue, green, red and a reserved byte, which stays 0.
  for (int i = 0; i < 256; ++i) bmp[54 + 4 * i] = bmp[55 + 4 * i] = bmp[56 + 4 * i] = static_cast<std::uint8_t>(i);
  const std::size_t px = 54 + 1024;
  // Each row has 2 pixels and 2 padding bytes, so the second stored row starts at px + 4.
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
  // The huge PGM declares 99999 x 99999, about 10^10 pixels, more than 32 bits can count. The one
  // missing pixels needs 16 bytes and has 2.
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

// CRC-32 of PNG chunks, for patching headers.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t n) {
  // The bitwise, reflected form of the CRC: the register starts as all ones and is inverted at the
  // end, as PNG requires.
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= data[i];
    // 0 - (c & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

// PNG numbers are big-endian: 8192 is written as 00 00 20 00. The four bytes must already exist in
// the vector.
void PutBe32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A valid PNG of a 1 x 1 image whose header is rewritten to claim w x h (its CRC fixed), so
// only the declared size lies.
std::vector<std::uint8_t> PngClaiming(std::uint32_t w, std::uint32_t h) {
  const auto path = TempFile("claim.png");
  std::string error;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(imageio::WritePng(path, Ramp(1, 1), error)) << error;
  std::vector<std::uint8_t> png = FileBytes(path);
  std::filesystem::remove(path);
  PutBe32(png, 16, w);  // IHDR data starts at 16: width, height
  PutBe32(png, 20, h);
  // The CRC covers the chunk type and its 13 data bytes, 17 bytes from offset 12, and is stored
  // right after them at 29. Left stale, it would get the file refused for its checksum and the
  // size would never be tested.
  PutBe32(png, 29, Crc32(png.data() + 12, 17));
  return png;
}

// A little-endian baseline TIFF header and one directory claiming w x h grey pixels in one
// uncompressed strip of `stripBytes` at offset 8 + directory.
std::vector<std::uint8_t> TiffClaiming(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> t = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](std::uint16_t v) {
    t.push_back(static_cast<std::uint8_t>(v));
    t.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) t.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // Writes one 12-byte directory entry with a count of 1. Type 3 is a 16-bit value, which sits in
  // the first half of the 4-byte value field with the rest zero; type 4 fills the field.
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    u16(tag);
    u16(type);
    u32(1);
    if (type == 3) {
      u16(static_cast<std::uint16_t>(value));
      u16(0);
    } else {
      u32(value);
    }
  };
  const std::uint16_t entries = 8;
  // Header 8, entry count 2, eight entries of 12 and the next-directory offset 4: the pixels start
  // at 110. Adding an entry means raising `entries`, or this offset and the count are wrong.
  const std::uint32_t dataAt = 8 + 2 + entries * 12 + 4;
  u16(entries);
  // TIFF wants the entries in ascending order of tag.
  entry(256, 4, w);       // width
  entry(257, 4, h);       // length
  entry(258, 3, 8);       // bits per sample
  entry(259, 3, 1);       // no compression
  entry(262, 3, 1);       // black is zero
  entry(273, 4, dataAt);  // strip offset
  entry(278, 4, h);       // rows per strip
  entry(279, 4, w * h);   // strip bytes
  // A next-directory offset of 0 ends the list.
  u32(0);
  // Eight pixel bytes follow whatever size is claimed: exactly enough for 4 x 2, far too few for
  // 4096 x 4096.
  for (int i = 0; i < 8; ++i) t.push_back(0x80);
  return t;
}

TEST(ImageIo, TinyFilesDeclaringHugeImagesAreRefusedBeforeTheirPixelsAreAllocated) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // The header is complete but no pixel follows; the text form below has 3 values for 64 million
  // pixels.
  const std::string pgm = "P5 8192 8192 255\n";
  const std::string pgmText = "P2 8000 8000 255\n1 2 3\n";
  const Case cases[] = {
      {"png 8192 x 8192", PngClaiming(8192, 8192)},
      {"png 4096 x 4096", PngClaiming(4096, 4096)},
      {"tiff 8192 x 8192", TiffClaiming(8192, 8192)},
      {"tiff 4096 x 4096", TiffClaiming(4096, 4096)},
      {"binary pgm", std::vector<std::uint8_t>(pgm.begin(), pgm.end())},
      {"text pgm", std::vector<std::uint8_t>(pgmText.begin(), pgmText.end())},
  };
  for (const auto& c : cases) {
    imageio::GreyImage img;
    std::string error;
    // libpng and libtiff print to standard error by default, so the capture shows whether they
    // were silenced. Each capture must be ended by fetching its text before the next begins.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(imageio::DecodeImage(c.bytes.data(), c.bytes.size(), img, error)) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_TRUE(img.pixels.empty()) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  // The same TIFF layout with its pixels present is read: only the lie is refused.
  const auto honest = TiffClaiming(4, 2);
  imageio::GreyImage img;
  std::string error;
  ASSERT_TRUE(imageio::DecodeImage(honest.data(), honest.size(), img, error)) << error;
  EXPECT_EQ(img.width, 4);
  EXPECT_EQ(img.height, 2);
}

// Adam7 spreads the pixels over seven passes, so a reader that handled a single pass would return
// an incomplete picture.
TEST(ImageIo, InterlacedPngIsReadWholeAndSilently) {
  const auto original = Ramp(19, 13);
  const auto path = TempFile("interlaced.png");
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, 19, 13, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_bytep> rows;
    // libpng's row type is not const, though writing only reads the rows. The pointers refer into
    // `original`, which must outlive the write.
    for (int y = 0; y < 13; ++y) rows.push_back(const_cast<png_bytep>(original.pixels.data() + y * 19));
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Closing flushes the file; ReadImage opens it again by its path below.
    std::fclose(f);
  }
  imageio::GreyImage back;
  std::string error;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(imageio::ReadImage(path, back, error)) << error;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(back.pixels, original.pixels);
  std::filesystem::remove(path);
}

TEST(ImageIo, DamagedPngsFailWithTheirReasonAndPrintNothing) {
  const auto path = TempFile("damaged.png");
  std::string error;
  ASSERT_TRUE(imageio::WritePng(path, Ramp(40, 30), error)) << error;
  const std::vector<std::uint8_t> good = FileBytes(path);
  std::filesystem::remove(path);
  // The three copies fail at different stages: in the header's checksum, by ending early, and in
  // the image data.
  std::vector<std::uint8_t> badCrc = good, truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2)),
                            badData = good;
  badCrc[30] ^= 0xFF;                                                              // the header's CRC
  for (std::size_t i = 45; i < 60 && i < badData.size(); ++i) badData[i] ^= 0x5A;  // inside the image data
  for (const auto* bytes : {&badCrc, &truncated, &badData}) {
    imageio::GreyImage img;
    std::string why;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(imageio::DecodeImage(bytes->data(), bytes->size(), img, why));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(why.find("PNG"), std::string::npos) << why;
  }
}

// A folder is refused in spite of its .png name, and /dev/zero must be turned away before reading,
// since it never ends. A path that does not exist is named in the error.
TEST(ImageIo, OnlyRegularFilesAreRead) {
  const auto folder = TempFile("folder.png");
  std::filesystem::create_directories(folder);
  struct Case {
    std::string path;
    std::string says;
  };
  for (const Case& c : {Case{folder.string(), "is a folder"}, Case{"/dev/zero", "not a regular file"},
                        Case{"/nonexistent/dir/x.png", "/nonexistent/dir/x.png"}}) {
    imageio::GreyImage img;
    std::string error;
    EXPECT_FALSE(imageio::ReadImage(c.path, img, error)) << c.path;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.path << ": " << error;
  }
  std::filesystem::remove(folder);
}

TEST(ImageIo, MissingFileNamesThePath) {
  imageio::GreyImage img;
  std::string error;
  EXPECT_FALSE(imageio::ReadImage("/nonexistent/dir/x.png", img, error));
  EXPECT_NE(error.find("/nonexistent/dir/x.png"), std::string::npos);
}

TEST(ImageIo, RealDatasetTiffWhenPresent) {
  const char* shared = std::getenv("FP_SHARED_DATA");
  // A path cannot be built from a null pointer, so an unset variable becomes "". That leaves a
  // relative path which might exist, hence the second test of `shared` below.
  std::filesystem::path file = std::filesystem::path(shared ? shared : "") / "fvc2002" / "DB1_B" / "101_1.tif";
  if (!shared || !std::filesystem::exists(file)) GTEST_SKIP() << "shared fingerprint data not present";
  imageio::GreyImage img;
  std::string error;
  ASSERT_TRUE(imageio::ReadImage(file, img, error)) << error;
  EXPECT_EQ(img.width, 388);
  EXPECT_EQ(img.height, 374);
}

}  // namespace
