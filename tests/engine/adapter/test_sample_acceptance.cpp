/*
 * Feeds built samples to AcceptSampleData and checks which are refused, with which code, and what
 * the engine keeps afterwards. Many cases start from a valid striped image and overwrite a header
 * field at a fixed offset, so they differ from a good sample in a known way. AcceptExact frees its
 * block on return, so the engine has to copy what it needs later. The last tests look at that kept
 * state, through ExportEngineData for the sample and through the enrollment slots for the
 * features.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "slot_fixture.h"

namespace {

using fixture::Bytes;
using fixture::EngineSlots;

// Writes the lowest width bytes of the value, low byte first: 0x0402 with width 2 becomes 0x02,
// 0x04. An index past the end makes at() throw.
void Put(Bytes& b, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) b.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> (8 * i));
}

// Vertical stripes: plenty of grey levels, no single one dominating.
Bytes StripeSample(int w, int h) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h);
  // Grey levels stay between 28 and 228, so the cast to a byte cannot wrap; column 0 is 128 and
  // column 2 is 226.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      pixels[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(128 + 100 * std::sin(x * 0.7));
  return host::BuildSample(pixels, w, h);
}

// The engine gets exactly the bytes of the sample in a block of their own, so that a read
// beyond them is caught by the address sanitizer.
HRESULT AcceptExact(WINBIO_ENGINE_INTERFACE* e, WINBIO_PIPELINE* p, const Bytes& sample, std::size_t size,
                    WINBIO_REJECT_DETAIL& reject) {
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(exact.get(), sample.data(), size);
  return e->AcceptSampleData(p, reinterpret_cast<WINBIO_BIR*>(exact.get()), size, WINBIO_PURPOSE_VERIFY, &reject);
}

TEST_F(EngineSlots, SampleFormatChecksInOrder) {
  const Bytes good = StripeSample(40, 40);
  struct Case {
    const char* name;
    std::size_t at;
    std::uint64_t value;
    int width;
    HRESULT expected;
  };
  // Offsets written as 80 + n count from the start of the image record. The reject detail must
  // stay at 77 in each row, whether the sample is refused for its format or accepted.
  const Case cases[] = {
      {"format owner", 72, 0x001C, 2, E_INVALIDARG},
      {"format type 0x0402", 74, 0x0402, 2, E_INVALIDARG},
      {"not a fingerprint", 40, 4, 4, WINBIO_E_UNSUPPORTED_DATA_FORMAT},
      {"compressed image", 80 + 35, 1, 1, WINBIO_E_UNSUPPORTED_DATA_FORMAT},
      {"resolution fields are not read", 80 + 24, 1000, 2, S_OK},
  };
  for (const auto& c : cases) {
    Bytes sample = good;
    Put(sample, c.at, c.value, c.width);
    WINBIO_REJECT_DETAIL reject = 77;
    EXPECT_EQ(AcceptExact(e_, p(), sample, sample.size(), reject), c.expected) << c.name;
    EXPECT_EQ(reject, 77u) << c.name;
  }
  // A wrong owner and a wrong type at once report the owner/type problem first.
  Bytes both = good;
  // The format type alone gives E_INVALIDARG and the value at 40 alone gives
  // WINBIO_E_UNSUPPORTED_DATA_FORMAT, so the code returned for both together tells which check
  // comes first.
  Put(both, 74, 0x0402, 2);
  Put(both, 40, 4, 4);
  WINBIO_REJECT_DETAIL reject = 0;
  EXPECT_EQ(AcceptExact(e_, p(), both, both.size(), reject), E_INVALIDARG);
}

TEST_F(EngineSlots, SampleArgumentsAndContrast) {
  const Bytes good = StripeSample(40, 40);
  Bytes copy = good;
  auto* bir = reinterpret_cast<WINBIO_BIR*>(copy.data());
  WINBIO_REJECT_DETAIL reject = 5;
  EXPECT_EQ(e_->AcceptSampleData(p(), nullptr, copy.size(), 1, &reject), E_POINTER);
  EXPECT_EQ(e_->AcceptSampleData(p(), bir, copy.size(), 1, nullptr), E_POINTER);
  EXPECT_EQ(e_->AcceptSampleData(p(), bir, 0, 1, &reject), E_INVALIDARG);
  EXPECT_EQ(e_->AcceptSampleData(p(), bir, copy.size(), 0, &reject), E_INVALIDARG);
  WINBIO_PIPELINE detached{};
  detached.EngineHandle = INVALID_HANDLE_VALUE;
  EXPECT_EQ(e_->AcceptSampleData(&detached, bir, copy.size(), 1, &reject), E_INVALIDARG);
  // The argument errors above leave the reject detail at its starting value.
  EXPECT_EQ(reject, 5u);

  const Bytes uniform = host::BuildSample(std::vector<std::uint8_t>(300 * 400, 200), 300, 400);
  EXPECT_EQ(AcceptExact(e_, p(), uniform, uniform.size(), reject), WINBIO_E_BAD_CAPTURE);
  EXPECT_EQ(reject, 12u);
  const Bytes empty = host::BuildSample(std::vector<std::uint8_t>(1, 0), 1, 1);
  Bytes zeroSized = empty;
  // Four zero bytes clear the two-byte width and the two-byte height together. The result is a bad
  // capture and not an invalid argument, because the pixels claimed still fit in the record.
  Put(zeroSized, 80 + 44, 0, 4);  // a 0 x 0 image
  EXPECT_EQ(AcceptExact(e_, p(), zeroSized, zeroSized.size(), reject), WINBIO_E_BAD_CAPTURE);
}

// Records that do not fit in the bytes handed over are refused without reading past them.
TEST_F(EngineSlots, HostileSamplesAreRefusedInsideTheirBuffer) {
  const Bytes good = StripeSample(40, 40);
  WINBIO_REJECT_DETAIL reject = 0;
  // Every length from 1 to 200 is tried, then every 97th, so cuts early in the sample are covered
  // byte by byte.
  for (std::size_t size = 1; size < good.size(); size += (size < 200 ? 1 : 97)) {
    EXPECT_EQ(AcceptExact(e_, p(), good, size, reject), E_INVALIDARG) << "truncated to " << size;
  }
  struct Case {
    const char* name;
    std::size_t at;
    std::uint64_t value;
    int width;
  };
  // Offsets near 0xFFFFFFFF catch sums done in 32 bits: 0xFFFFFFF0 plus a size of 0x20 wraps to
  // 0x10 and would look small enough. The image is 40 by 40, so a width of 41 needs 1640 pixels
  // where 1600 are present.
  const Case cases[] = {
      {"header offset beyond the sample", 4, 0x7FFFFFF0, 4},
      {"header offset wraps", 4, 0xFFFFFFFF, 4},
      {"header reaches past the end", 4, good.size() - 40, 4},
      {"data offset beyond the sample", 12, good.size(), 4},
      {"data offset wraps with the size", 12, 0xFFFFFFF0, 4},
      {"data size larger than the sample", 8, good.size(), 4},
      {"data size huge", 8, 0xFFFFFFFF, 4},
      {"data block shorter than its record header", 8, 55, 4},
      {"width larger than the pixels", 80 + 44, 41, 2},
      {"height larger than the pixels", 80 + 46, 41, 2},
      {"largest dimensions", 80 + 44, 0xFFFFFFFF, 4},
  };
  for (const auto& c : cases) {
    Bytes sample = good;
    Put(sample, c.at, c.value, c.width);
    EXPECT_EQ(AcceptExact(e_, p(), sample, sample.size(), reject), E_INVALIDARG) << c.name;
  }
  // A data block that ends before the sample does is fine: only it is read and kept.
  Bytes padded = good;
  padded.resize(good.size() + 64, 0xEE);
  EXPECT_EQ(AcceptExact(e_, p(), padded, padded.size(), reject), S_OK);
}

TEST_F(EngineSlots, ExportHandsBackTheAcceptedSampleOnly) {
  UCHAR buffer[8];
  SIZE_T capacity = sizeof buffer;
  EXPECT_EQ(e_->ExportEngineData(p(), 0x20, reinterpret_cast<WINBIO_BIR*>(buffer), &capacity),
            WINBIO_E_INVALID_DEVICE_STATE);

  Bytes sample = fixture::FingerSample(1, 1);
  const std::size_t recordLength = sample.size();
  sample.resize(recordLength + 16, 0xAB);  // bytes after the data block are not kept
  WINBIO_REJECT_DETAIL reject = 0;
  ASSERT_EQ(AcceptExact(e_, p(), sample, sample.size(), reject), S_OK);
  ASSERT_TRUE(context().current.held()) << "a generated finger yields features";
  EXPECT_GE(context().current.features->count, 12);

  Bytes out(recordLength + 100, 0xCD);
  auto* dest = reinterpret_cast<WINBIO_BIR*>(out.data());
  // A capacity of zero is an error, but the required size is still written back.
  capacity = 0;
  EXPECT_EQ(e_->ExportEngineData(p(), 0x20, dest, &capacity), E_INVALIDARG);
  EXPECT_EQ(capacity, recordLength);
  struct Case {
    WINBIO_BIR_DATA_FLAGS flags;
    HRESULT expected;
  };
  // Each accepted row has one of 0x20, 0x40 and 0x80 set; 0x00 and 0x02 have none of them.
  // Combining 0x20 with 0x01 or 0x02 is refused, while 0x42 and 0x81 show that those low bits can
  // go with the other two.
  const Case cases[] = {{0x22, E_INVALIDARG}, {0x21, E_INVALIDARG}, {0x02, E_INVALIDARG}, {0x00, E_INVALIDARG},
                        {0x42, S_OK},         {0x81, S_OK},         {0x28, S_OK},         {0x20, S_OK}};
  for (const auto& c : cases) {
    // The slot can write to capacity, so it is set again for each row.
    capacity = recordLength;
    EXPECT_EQ(e_->ExportEngineData(p(), c.flags, dest, &capacity), c.expected) << int(c.flags);
    EXPECT_EQ(capacity, recordLength);
  }
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(recordLength), sample.begin()));
  EXPECT_EQ(out[recordLength], 0xCD) << "nothing beyond the record is written";

  // Clearing drops both the features and the kept sample, hence the state error from the export
  // that follows.
  EXPECT_EQ(e_->ClearContext(p()), S_OK);
  EXPECT_FALSE(context().current.held());
  capacity = recordLength;
  EXPECT_EQ(e_->ExportEngineData(p(), 0x20, dest, &capacity), WINBIO_E_INVALID_DEVICE_STATE);
}

// A sample without usable features must not leave the previous sample's features in place:
// the next slot would otherwise match the earlier finger.
TEST_F(EngineSlots, FailedExtractionDropsEarlierFeatures) {
  SetCurrent(fixture::RandomFeatures(1));
  const Bytes stripes = StripeSample(40, 40);  // passes the contrast test, too small for 12 minutiae
  WINBIO_REJECT_DETAIL reject = 0;
  // Finding no features is not an error of this slot: it returns S_OK, and the lack shows only in
  // the next slot that needs them.
  ASSERT_EQ(AcceptExact(e_, p(), stripes, stripes.size(), reject), S_OK);
  EXPECT_FALSE(context().current.held());
  ASSERT_EQ(e_->CreateEnrollment(p()), S_OK);
  EXPECT_EQ(e_->UpdateEnrollment(p(), &reject), WINBIO_E_BAD_CAPTURE);
  EXPECT_EQ(reject, 12u);
}

}  // namespace
