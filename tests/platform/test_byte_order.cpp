// Byte-order helpers: every format on a wire or in a record goes through them,
// so a swapped byte or a sign-extended high byte would corrupt all of them.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "platform/byte_order.h"

namespace {

// High bytes above 0x7F catch a load that sign-extends through int.
constexpr std::array<std::uint8_t, 8> kBytes = {0x01, 0x82, 0x03, 0xF4, 0x05, 0x96, 0x07, 0xA8};

TEST(ByteOrder, LoadsReadTheFirstByteAsLeastOrMostSignificant) {
  EXPECT_EQ(platform::LoadLe16(kBytes.data()), 0x8201u);
  EXPECT_EQ(platform::LoadLe32(kBytes.data()), 0xF4038201u);
  EXPECT_EQ(platform::LoadLe64(kBytes.data()), 0xA8079605F4038201ull);
  EXPECT_EQ(platform::LoadBe16(kBytes.data()), 0x0182u);
  EXPECT_EQ(platform::LoadBe32(kBytes.data() + 1), 0x8203F405u);
}

TEST(ByteOrder, StoresWriteOnlyTheirWidthAndReadBackEqual) {
  std::array<std::uint8_t, 10> b{};
  b.fill(0xEE);
  platform::StoreLe64(b.data() + 1, 0xA8079605F4038201ull);
  EXPECT_EQ(b[0], 0xEE);
  EXPECT_EQ(b[9], 0xEE);
  EXPECT_TRUE(std::equal(kBytes.begin(), kBytes.end(), b.begin() + 1));

  b.fill(0xEE);
  platform::StoreLe32(b.data(), 0xF4038201u);
  EXPECT_EQ(b[4], 0xEE);
  EXPECT_EQ(platform::LoadLe32(b.data()), 0xF4038201u);

  platform::StoreLe16(b.data() + 5, 0x8201);
  EXPECT_EQ(b[7], 0xEE);
  EXPECT_EQ(b[5], 0x01);
  EXPECT_EQ(b[6], 0x82);
}

}  // namespace
