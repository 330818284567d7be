// The wide formatter behind the driver's wide log messages.
#include <gtest/gtest.h>

#include <string>

#include "platform/wide_format.h"

namespace {

std::u16string Format(const WCHAR* format, ...) {
  WCHAR buffer[256];
  va_list args;
  va_start(args, format);
  platform::FormatWideV(buffer, 256, format, args);
  va_end(args);
  return buffer;
}

TEST(WideFormat, ConversionsFollowTheWideConventions) {
  const WCHAR* name = u"Veltrix";
  const char* narrow = "Gr\xC3\xBC\xC3\x9F";
  EXPECT_EQ(Format(u"[%s(%d)]", u"OnPrepareHardware", 103), u"[OnPrepareHardware(103)]");
  EXPECT_EQ(Format(u"%s|%ls|%S|%hs", name, name, narrow, narrow), u"Veltrix|Veltrix|Gr\u00FC\u00DF|Gr\u00FC\u00DF");
  EXPECT_EQ(Format(u"%c%C%lc%hc", u'\u00E9', 'A', u'b', 'c'), u"\u00E9Abc");
  EXPECT_EQ(Format(u"%d %i %u", -42, 7, 4000000000u), u"-42 7 4000000000");
  EXPECT_EQ(Format(u"%x %X %#x %#X %lx", 0xbeefu, 0xbeefu, 0x1fu, 0x1fu, 0xFFFFFFFFu), u"beef BEEF 0x1f 0X1F ffffffff");
  EXPECT_EQ(Format(u"%I64d %lld %I64X", -5000000000ll, 5000000000ll, 0x123456789ull),
            u"-5000000000 5000000000 123456789");
  EXPECT_EQ(Format(u"%hd %hu", 70000, 70000), u"4464 4464");
  EXPECT_EQ(Format(u"100%%"), u"100%");
  EXPECT_EQ(Format(u"%s %S", static_cast<const WCHAR*>(nullptr), static_cast<const char*>(nullptr)), u"(null) (null)");
}

TEST(WideFormat, WidthsPrecisionAndFlags) {
  struct Case {
    std::u16string got;
    std::u16string want;
  } cases[] = {
      {Format(u"[%5d]", 42), u"[   42]"},         {Format(u"[%-5d]", 42), u"[42   ]"},
      {Format(u"[%05d]", -42), u"[-0042]"},       {Format(u"[%.3d]", 7), u"[007]"},
      {Format(u"[%08X]", 0xABCu), u"[00000ABC]"}, {Format(u"[%#06x]", 0xabu), u"[0x00ab]"},
      {Format(u"[%6s]", u"ab"), u"[    ab]"},     {Format(u"[%-6s]", u"ab"), u"[ab    ]"},
      {Format(u"[%.2s]", u"abcdef"), u"[ab]"},    {Format(u"[%3c]", u'z'), u"[  z]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(WideFormat, PointerPrintsAllDigits) {
  const auto p = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0xABCDEF));
  EXPECT_EQ(Format(u"%p", p), sizeof(void*) == 8 ? u"0000000000ABCDEF" : u"00ABCDEF");
}

TEST(WideFormat, UnknownConversionsAreCopiedAndOutputIsBounded) {
  EXPECT_EQ(Format(u"a%qb"), u"a%qb");
  EXPECT_EQ(Format(u"tail %"), u"tail %");
  WCHAR small[6];
  EXPECT_EQ(platform::FormatWide(small, 6, u"%s", u"abcdefgh"), 5u);
  EXPECT_EQ(std::u16string(small), u"abcde");
  WCHAR untouched[2] = {u'x', u'y'};
  EXPECT_EQ(platform::FormatWide(untouched, 0, u"%d", 1), 0u);
  EXPECT_EQ(untouched[0], u'x');
}

}  // namespace
