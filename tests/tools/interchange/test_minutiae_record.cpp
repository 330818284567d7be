/*
 * Checks the encoding and decoding of fingerprint minutiae records in the ISO and ANSI layouts,
 * plus the text form and the resolution conversions. One small record, TwoMinutiae, feeds most
 * tests, and kIsoBytes is the same record laid out by hand, so the encoder is checked against
 * bytes it did not produce. The damage tests then alter copies of those bytes one field at a time
 * and expect the decoder to refuse them with a reason. Changing the record therefore means
 * changing the bytes, and the offsets used in the tests, with it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tools/interchange/minutiae_record.h"

namespace interchange {
namespace {

// The second minutia sits at (299, 399), the last pixel of a 300 x 400 image, and needs more than
// 8 bits for each coordinate. Both angles are exact in either layout, so they survive a round trip
// unchanged.
MinutiaeRecord TwoMinutiae() {
  MinutiaeRecord record;
  record.width = 300;
  record.height = 400;
  record.xResolution = record.yResolution = 197;
  FingerView view;
  view.fingerPosition = 2;
  view.quality = 60;
  view.minutiae.push_back({100, 200, 90, MinutiaType::kRidgeEnding, 50});
  view.minutiae.push_back({299, 399, 180, MinutiaType::kBifurcation, 0});
  record.views.push_back(view);
  return record;
}

// The international layout written by hand from its published field list.
const std::vector<std::uint8_t> kIsoBytes = {
    'F',  'M',  'R',  0,    ' ', '2', '0', 0,  // format identifier and version
    0,    0,    0,    42,                      // record length: 24 + 4 + 2 x 6 + 2
    0,    0,                                   // compliance and equipment
    0x01, 0x2C, 0x01, 0x90,                    // 300 x 400
    0,    197,  0,    197,                     // pixels per centimetre
    1,    0,                                   // one view, reserved
    2,    0x00, 60,   2,                       // right index, view 0 plain, quality 60, two minutiae
    0x40, 100,  0,    200,  64,  50,           // ending at (100, 200), 90 degrees = 64/256 turn
    0x81, 0x2B, 0x01, 0x8F, 128, 0,            // bifurcation at (299, 399), 180 degrees
    0,    0};                                  // no extended data

TEST(MinutiaeRecord, IsoLayoutMatchesAHandMadeRecordByteForByte) {
  std::vector<std::uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(EncodeMinutiaeRecord(TwoMinutiae(), RecordFormat::kIso, bytes, error)) << error;
  EXPECT_EQ(bytes, kIsoBytes);
}

TEST(MinutiaeRecord, AnsiLayoutCarriesTheProductIdentifierAndTwoByteLength) {
  MinutiaeRecord record = TwoMinutiae();
  record.productId = 0x12345678;
  std::vector<std::uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(EncodeMinutiaeRecord(record, RecordFormat::kAnsi, bytes, error)) << error;
  // Header 26, view header 4, two minutiae of 6 and an extended data length of 2 make 44. The
  // header is 2 bytes longer than the ISO one: the length shrinks from 4 bytes to 2 and the
  // product identifier adds 4.
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(bytes[8], 0);
  EXPECT_EQ(bytes[9], 44);
  EXPECT_EQ(bytes[10], 0x12);
  EXPECT_EQ(bytes[13], 0x78);
  // Angles in 2-degree units: 90 degrees -> 45, 180 -> 90.
  EXPECT_EQ(bytes[26 + 4 + 4], 45);
  // Skips the header, the view header and the first minutia; the angle is byte 4 of a minutia,
  // after x and y.
  EXPECT_EQ(bytes[26 + 4 + 6 + 4], 90);
}

TEST(MinutiaeRecord, BothLayoutsRoundTrip) {
  for (RecordFormat format : {RecordFormat::kIso, RecordFormat::kAnsi}) {
    MinutiaeRecord record = TwoMinutiae();
    // The second view makes the decoder find where the first one ends; its own number shows that
    // the views keep their order.
    record.views.push_back(record.views[0]);
    record.views[1].viewNumber = 1;
    std::vector<std::uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(EncodeMinutiaeRecord(record, format, bytes, error)) << error;
    MinutiaeRecord back;
    RecordFormat found{};
    ASSERT_TRUE(DecodeMinutiaeRecord(bytes.data(), bytes.size(), back, found, error)) << error;
    // The decoder is not told the layout: it has to work it out from the bytes.
    EXPECT_EQ(found, format);
    EXPECT_EQ(back.width, 300);
    ASSERT_EQ(back.views.size(), 2u);
    EXPECT_EQ(back.views[1].viewNumber, 1);
    ASSERT_EQ(back.views[0].minutiae.size(), 2u);
    const Minutia& m = back.views[0].minutiae[1];
    EXPECT_EQ(m.x, 299);
    EXPECT_EQ(m.y, 399);
    EXPECT_EQ(m.angleDegrees, 180);
    EXPECT_EQ(m.type, MinutiaType::kBifurcation);
  }
}

TEST(MinutiaeRecord, AnsiUsesTheLongLengthFormAbove65535Bytes) {
  MinutiaeRecord record = TwoMinutiae();
  record.views.assign(250, FingerView{});
  // Each view takes 4 + 44 x 6 + 2 = 270 bytes, so 250 views take 67500, past what a 2-byte length
  // can hold. Both counts still fit in their single bytes.
  for (FingerView& view : record.views) view.minutiae.assign(44, Minutia{1, 2, 3, MinutiaType::kRidgeEnding, 4});
  std::vector<std::uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(EncodeMinutiaeRecord(record, RecordFormat::kAnsi, bytes, error)) << error;
  ASSERT_GT(bytes.size(), 0xFFFFu);
  // Zero in the 2-byte length field marks the long form.
  EXPECT_EQ(bytes[8], 0);
  EXPECT_EQ(bytes[9], 0);
  MinutiaeRecord back;
  RecordFormat found{};
  ASSERT_TRUE(DecodeMinutiaeRecord(bytes.data(), bytes.size(), back, found, error)) << error;
  EXPECT_EQ(found, RecordFormat::kAnsi);
  EXPECT_EQ(back.views.size(), 250u);
}

// ISO has 256 units to a turn: 359 degrees is 255.3, stored as 255, which reads back as 358.6, so
// 359. ANSI has 2-degree units: 3 becomes 1.5, rounded up to 2, and reads back as 4, while 359
// rounds up to 180 units, a full turn, and wraps to 0. Negative angles and those past a turn are
// first brought into range, so -90 is 270.
TEST(MinutiaeRecord, AnglesRoundToTheNearestUnitBothWays) {
  struct Case {
    RecordFormat format;
    int degrees;
    int unit;
    int back;
  };
  const Case cases[] = {
      {RecordFormat::kIso, 0, 0, 0},        {RecordFormat::kIso, 1, 1, 1},       {RecordFormat::kIso, 359, 255, 359},
      {RecordFormat::kIso, 270, 192, 270},  {RecordFormat::kIso, -90, 192, 270}, {RecordFormat::kAnsi, 3, 2, 4},
      {RecordFormat::kAnsi, 358, 179, 358}, {RecordFormat::kAnsi, 359, 0, 0},    {RecordFormat::kAnsi, 720, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeAngle(c.format, c.degrees), c.unit) << c.degrees;
    EXPECT_EQ(DecodeAngle(c.format, static_cast<std::uint8_t>(c.unit)), c.back) << c.degrees;
  }
}

TEST(MinutiaeRecord, ValuesThatDoNotFitAreRefused) {
  MinutiaeRecord record = TwoMinutiae();
  // A coordinate shares its 16 bits with 2 others, the minutia type in the case of x, so 14 bits
  // remain and 16383 is the largest value.
  record.views[0].minutiae[0].x = 16384;
  std::vector<std::uint8_t> bytes;
  std::string error;
  EXPECT_FALSE(EncodeMinutiaeRecord(record, RecordFormat::kIso, bytes, error));
  // Starting afresh leaves the count as the only fault: it is stored in one byte, so 255 minutiae
  // are the most a view can hold.
  record = TwoMinutiae();
  record.views[0].minutiae.resize(256);
  EXPECT_FALSE(EncodeMinutiaeRecord(record, RecordFormat::kIso, bytes, error));
}

TEST(MinutiaeRecord, DamagedRecordsAreRefusedWithoutReadingPastTheData) {
  // Counts as refused only when decoding fails and also gives a reason.
  auto refused = [](std::vector<std::uint8_t> bytes) {
    MinutiaeRecord record;
    RecordFormat format{};
    std::string error;
    const bool ok = DecodeMinutiaeRecord(bytes.data(), bytes.size(), record, format, error);
    return !ok && !error.empty();
  };
  std::vector<std::uint8_t> bytes = kIsoBytes;
  EXPECT_TRUE(refused({}));
  // One byte short of the 24-byte header.
  EXPECT_TRUE(refused({bytes.begin(), bytes.begin() + 23}));
  bytes[0] = 'X';
  EXPECT_TRUE(refused(bytes));
  bytes = kIsoBytes;
  bytes[27] = 3;  // three minutiae declared, two present
  EXPECT_TRUE(refused(bytes));
  bytes = kIsoBytes;
  // Byte 40 is the high half of the extended data length, so this claims 65280 bytes.
  bytes[40] = 0xFF;  // extended data longer than the record
  EXPECT_TRUE(refused(bytes));
  bytes = kIsoBytes;
  bytes[24 - 2] = 2;  // two views declared, one present
  EXPECT_TRUE(refused(bytes));
  bytes = kIsoBytes;
  bytes.push_back(0);  // length field no longer matches
  EXPECT_TRUE(refused(bytes));
  // Every truncation of a valid record is refused.
  for (std::size_t n = 0; n < kIsoBytes.size(); ++n)
    EXPECT_TRUE(refused({kIsoBytes.begin(), kIsoBytes.begin() + n})) << n;
}

TEST(MinutiaeRecord, ExtendedDataIsSkipped) {
  std::vector<std::uint8_t> bytes = kIsoBytes;
  // Three places must agree: the record length grows from 42 to 45, the extended data length
  // becomes 3, and three bytes are appended. With only one of them changed the record would be
  // damaged.
  bytes[11] = 45;
  bytes[41] = 3;
  bytes.insert(bytes.end(), {1, 2, 3});
  MinutiaeRecord record;
  RecordFormat format{};
  std::string error;
  ASSERT_TRUE(DecodeMinutiaeRecord(bytes.data(), bytes.size(), record, format, error)) << error;
  EXPECT_EQ(record.views[0].minutiae.size(), 2u);
}

TEST(MinutiaeText, OneLinePerMinutia) {
  // The fields are x, y, angle and quality; the type is not printed, so an ending and a
  // bifurcation look alike.
  EXPECT_EQ(FormatMinutiaeText(TwoMinutiae().views[0].minutiae), "100 200 90 50\n299 399 180 0\n");
}

// With 2.54 cm to the inch and rounding to nearest, 500 / 2.54 = 196.9 gives 197, 197 x 2.54 =
// 500.4 gives 500, and 1000 / 2.54 = 393.7 gives 394.
TEST(Resolution, FiveHundredPixelsPerInchIs197PerCentimetre) {
  EXPECT_EQ(PixelsPerCentimetre(500), 197);
  EXPECT_EQ(PixelsPerInch(197), 500);
  EXPECT_EQ(PixelsPerCentimetre(1000), 394);
}

}  // namespace
}  // namespace interchange
