// UTF-8 / UTF-16 conversion used for device names and wide log messages.
#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"

namespace {

// Converts strings between UTF-8 and UTF-16 and compares them with known results, first through
// the platform functions, then through the Windows-style calls, and last into a fixed-size field.
// Valid text has to survive the round trip; malformed text turns into U+FFFD and does not make the
// conversion fail.
TEST(Text, RoundTripsAcrossPlanes) {
  const std::string samples[] = {"",
                                 "Veltrix",
                                 "000-000-000",
                                 "Gr\xC3\xBC\xC3\x9F"
                                 "e",
                                 "\xE2\x82\xAC 5",
                                 "\xF0\x9F\x91\x86 finger"};
  for (const std::string& s : samples) EXPECT_EQ(platform::Utf16ToUtf8(platform::Utf8ToUtf16(s)), s);
  EXPECT_EQ(platform::Utf8ToUtf16("\xF0\x9F\x91\x86"), std::u16string(u"\U0001F446"));
  EXPECT_EQ(platform::Utf8ToUtf16("\xF0\x9F\x91\x86").size(), 2u);
}

TEST(Text, MalformedInputBecomesReplacementCharacters) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"a\xFF"
       "b",
       u"a\uFFFDb"},                            // invalid lead byte
      {"\xC3", u"\uFFFD"},                      // truncated at end
      {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong '/'
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xE2\x28\xA1", u"\uFFFD(\uFFFD"},       // broken continuation
  };
  // The decoder resumes at the byte that broke a sequence: in E2 28 A1 the 28 survives as '('
  // between two replacements.
  for (const Case& c : cases) EXPECT_EQ(platform::Utf8ToUtf16(c.in), c.out) << c.in;
  EXPECT_EQ(platform::Utf16ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
}

TEST(Text, WindowsStyleConversionCountsTheTerminator) {
  WCHAR wide[8] = {};
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 8), 4);
  EXPECT_EQ(std::u16string(wide), u"abc");
  // With an explicit length of 3 the count is three characters, without the terminator that -1
  // includes.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, wide, 8), 3);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcdefghij", -1, wide, 8), 0) << "too small: nothing claimed";
  char narrow[8] = {};
  // Each é takes two bytes, so 2 + 1 + 2 plus the terminator is 6.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00E9t\u00E9", -1, narrow, 8, nullptr, nullptr), 6);
  EXPECT_STREQ(narrow, "\xC3\xA9t\xC3\xA9");
}

TEST(Text, CopyIntoFixedFieldAlwaysTerminates) {
  WCHAR field[4];
  // Four units leave room for three characters and the terminator, so "Quorvex" is cut to "Quo".
  platform::CopyUtf16(field, 4, u"Quorvex");
  EXPECT_EQ(std::u16string(field), u"Quo");
  platform::CopyUtf16(field, 4, u"");
  EXPECT_EQ(field[0], 0);
}

}  // namespace
