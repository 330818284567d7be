// The capture payload read back byte by byte with a reader of its own, as
// the service and the engine read it: header, record frame, finger image
// record and pixels.
#include <gtest/gtest.h>

#include <algorithm>

#include "driver/core/capture_payload.h"
#include "tests/driver/core/capture_rig.h"

namespace capturetest {
namespace {

// Little-endian reads at absolute output offsets.
struct Reader {
  const std::vector<std::uint8_t>& b;
  std::uint64_t Le(std::size_t at, int bytes) const {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b.at(at + static_cast<std::size_t>(i));
    return v;
  }
  std::uint32_t U8(std::size_t at) const { return b.at(at); }
  std::uint32_t U16(std::size_t at) const { return static_cast<std::uint32_t>(Le(at, 2)); }
  std::uint32_t U32(std::size_t at) const { return static_cast<std::uint32_t>(Le(at, 4)); }
  std::uint64_t U64(std::size_t at) const { return Le(at, 8); }
};

// A print-like pattern that shows a transposed or shifted copy.
std::uint8_t Pattern(int x, int y) {
  return static_cast<std::uint8_t>(20 + (x * 3 + y * 7) % 200);
}

sim::ImageSource PatternImage() {
  return [](int, int, bool) {
    std::vector<std::uint8_t> image(400 * 500);
    for (int y = 0; y < 500; ++y) {
      for (int x = 0; x < 400; ++x)
        image[static_cast<std::size_t>(y) * 400 + static_cast<std::size_t>(x)] = Pattern(x, y);
    }
    return image;
  };
}

TEST(CapturePayload, EveryFieldReadsBackAtItsOffset) {
  CaptureRig rig{sim::FingerScript().Place(0ms), CaptureRig::WithImages(PatternImage())};
  FILETIME before{};
  GetSystemTimeAsFileTime(&before);
  const IoResult r = rig.Capture();
  FILETIME after{};
  GetSystemTimeAsFileTime(&after);
  ASSERT_EQ(r.status, S_OK);
  ASSERT_EQ(r.output.size(), kFamilyBRequired);
  const Reader p{r.output};

  // WINBIO_CAPTURE_DATA
  EXPECT_EQ(p.U32(0), kFamilyBRequired);
  EXPECT_EQ(p.U32(4), 0u);
  EXPECT_EQ(p.U32(8), WINBIO_SENSOR_ACCEPT);
  EXPECT_EQ(p.U32(12), 0u);
  EXPECT_EQ(p.U32(16), 200136u);

  // WINBIO_BIR at 20
  constexpr std::size_t bir = 20;
  EXPECT_EQ(p.U32(bir + 0), 48u);
  EXPECT_EQ(p.U32(bir + 4), 32u);
  EXPECT_EQ(p.U32(bir + 8), 200056u);
  EXPECT_EQ(p.U32(bir + 12), 80u);
  for (std::size_t at = 16; at < 32; at += 4) EXPECT_EQ(p.U32(bir + at), 0u) << at;
  EXPECT_EQ(p.U16(bir + 32), 0x0040u);
  EXPECT_EQ(p.U8(bir + 34), 0x11u);
  EXPECT_EQ(p.U8(bir + 35), 0u);
  EXPECT_EQ(p.U8(bir + 36), 0x28u);
  EXPECT_EQ(p.U32(bir + 40), 8u);
  EXPECT_EQ(p.U8(bir + 44), 0u);
  EXPECT_EQ(p.U8(bir + 45), 0x07u);
  EXPECT_EQ(p.U8(bir + 46), 0xFFu);
  const std::uint64_t created = p.U64(bir + 48);
  EXPECT_EQ(p.U64(bir + 56), created);
  EXPECT_EQ(p.U64(bir + 64), created);
  EXPECT_GE(created, platform::FileTimeToU64(before));
  EXPECT_LE(created, platform::FileTimeToU64(after));
  EXPECT_EQ(p.U16(bir + 72), 0x001Bu);
  EXPECT_EQ(p.U16(bir + 74), 0x0401u);
  EXPECT_EQ(p.U32(bir + 76), 0u);

  // Finger image record at 100
  constexpr std::size_t rec = 100;
  EXPECT_EQ(p.U64(rec + 0), 200056u);
  const std::vector<std::uint8_t> idAndVersion(r.output.begin() + rec + 8, r.output.begin() + rec + 16);
  EXPECT_EQ(idAndVersion, (std::vector<std::uint8_t>{0x00, 0x52, 0x49, 0x46, 0x00, 0x30, 0x31, 0x30}));
  EXPECT_EQ(p.U32(rec + 16), driver::kRecordVendorId);
  EXPECT_EQ(p.U16(rec + 20), 1u);
  EXPECT_EQ(p.U16(rec + 22), 31u);
  for (std::size_t at = 24; at < 32; at += 2) EXPECT_EQ(p.U16(rec + at), 500u) << at;
  EXPECT_EQ(p.U8(rec + 32), 1u);
  EXPECT_EQ(p.U8(rec + 33), 1u);
  EXPECT_EQ(p.U8(rec + 34), 8u);
  EXPECT_EQ(p.U8(rec + 35), 0u);
  EXPECT_EQ(p.U32(rec + 36), 0u);
  EXPECT_EQ(p.U32(rec + 40), 200000u);
  EXPECT_EQ(p.U16(rec + 44), 400u);
  EXPECT_EQ(p.U16(rec + 46), 500u);
  EXPECT_EQ(p.U8(rec + 48), 0u);
  EXPECT_EQ(p.U8(rec + 49), 1u);
  EXPECT_EQ(p.U8(rec + 50), 1u);
  EXPECT_EQ(p.U8(rec + 51), 254u);
  EXPECT_EQ(p.U8(rec + 52), 0u);
  EXPECT_EQ(p.U8(rec + 53), 0u);
  EXPECT_EQ(p.U16(rec + 54), 0u);

  // Pixels from 156, row after row, top row first.
  int wrong = 0;
  for (int y = 0; y < 500 && wrong < 5; ++y) {
    for (int x = 0; x < 400; ++x) {
      const std::size_t at = 156 + static_cast<std::size_t>(y) * 400 + static_cast<std::size_t>(x);
      if (r.output[at] != Pattern(x, y)) {
        ADD_FAILURE() << "pixel " << x << "," << y;
        if (++wrong == 5) break;
      }
    }
  }
}

struct FrameCase {
  const char* name;
  int width, height;
  std::uint32_t record, bir, required;
};

class RecordFrame : public testing::TestWithParam<FrameCase> {};

TEST_P(RecordFrame, SizesAndImageOffsetOfEachFamily) {
  const FrameCase& c = GetParam();
  const driver::CaptureSizes s = driver::CaptureSizes::For(c.width, c.height);
  EXPECT_EQ(s.record, c.record);
  EXPECT_EQ(s.bir, c.bir);
  EXPECT_EQ(s.required, c.required);
  // The frame is built into a dirty buffer of exactly the required size.
  std::vector<std::uint8_t> out(c.required, 0xAB);
  std::uint8_t* header = driver::SetDefaultBir(out.data() + 20, s.bir, s.record, c.width, c.height);
  const std::size_t image = static_cast<std::size_t>(header - out.data()) + 16;
  EXPECT_EQ(image, 156u);
  // The pixels end with the WINBIO_BIR; the required size keeps 4 more bytes.
  const std::size_t end = image + static_cast<std::size_t>(c.width * c.height);
  EXPECT_EQ(end, 20 + c.bir);
  EXPECT_EQ(end + 4, out.size());
  // Only the WINBIO_BIR is written: the answer's header and the tail are
  // left alone, the pixels are zero until an image arrives.
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 20, [](std::uint8_t v) { return v == 0xAB; }));
  EXPECT_TRUE(std::all_of(out.begin() + 156, out.begin() + static_cast<std::ptrdiff_t>(end),
                          [](std::uint8_t v) { return v == 0; }));
  EXPECT_TRUE(
      std::all_of(out.begin() + static_cast<std::ptrdiff_t>(end), out.end(), [](std::uint8_t v) { return v == 0xAB; }));
  EXPECT_EQ(out[100 + 44] | out[100 + 45] << 8, c.width);
  EXPECT_EQ(out[100 + 46] | out[100 + 47] << 8, c.height);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordFrame,
                         testing::Values(FrameCase{"Controller", 300, 400, 120056, 120136, 120160},
                                         FrameCase{"Packet", 400, 500, 200056, 200136, 200160},
                                         FrameCase{"NoSensor", 0, 0, 56, 136, 160}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace capturetest
