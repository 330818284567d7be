// Result codes and GUIDs: values other modules put on the wire or in logs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/winbio_types.h"

namespace {

// Pins numeric codes and their text forms to fixed values. HRESULTs are built from Win32 codes,
// told apart as success or failure, and looked up by name; GUID text is parsed and formatted
// again, and malformed text refused. Tables of input and expected result drive several of the
// checks.
TEST(HResult, Win32CodesMapToTheirDocumentedHresults) {
  struct Case {
    DWORD win32;
    std::uint32_t expected;
  } cases[] = {
      {ERROR_INVALID_FUNCTION, 0x80070001},  {ERROR_OPERATION_ABORTED, 0x800703E3},   {ERROR_CANCELLED, 0x800704C7},
      {ERROR_INVALID_PARAMETER, 0x80070057}, {ERROR_INSUFFICIENT_BUFFER, 0x8007007A}, {ERROR_SEM_TIMEOUT, 0x80070079},
      {ERROR_TIMEOUT, 0x800705B4},           {ERROR_NOT_SUPPORTED, 0x80070032},       {ERROR_SUCCESS, 0},
  };
  for (const Case& c : cases) {
    // A failing code n becomes 0x80070000 | n: ERROR_CANCELLED, 1223 or 0x4C7, gives 0x800704C7.
    // ERROR_SUCCESS has to stay 0 and not turn into a failure.
    EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(c.win32)), c.expected) << c.win32;
  }
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), E_INVALIDARG);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY), E_OUTOFMEMORY);
}

TEST(HResult, SuccessAndFailureFollowTheSignBit) {
  EXPECT_TRUE(SUCCEEDED(S_OK));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  // Not equal to S_OK, yet a success, since 0x00090001 leaves the sign bit clear.
  EXPECT_TRUE(SUCCEEDED(WINBIO_I_MORE_DATA));
  EXPECT_TRUE(FAILED(WINBIO_E_BAD_CAPTURE));
  EXPECT_TRUE(FAILED(E_FAIL));
}

TEST(HResult, NamesAreSymbolicAndUnknownCodesPrintAsHex) {
  struct Case {
    HRESULT code;
    const char* name;
  } cases[] = {
      {S_OK, "S_OK"},
      {WINBIO_E_BAD_CAPTURE, "WINBIO_E_BAD_CAPTURE"},
      {static_cast<HRESULT>(0x8009800B), "WINBIO_E_DATA_COLLECTION_IN_PROGRESS"},
      {static_cast<HRESULT>(0x80098004), "WINBIO_E_CANCELED"},
      {static_cast<HRESULT>(0x80098020), "WINBIO_E_DATABASE_NO_MORE_RECORDS"},
      {static_cast<HRESULT>(0x00090001), "WINBIO_I_MORE_DATA"},
      {static_cast<HRESULT>(0x80070057), "E_INVALIDARG"},
      {static_cast<HRESULT>(0x800704C7), "HRESULT_FROM_WIN32(ERROR_CANCELLED)"},
      {static_cast<HRESULT>(0x800703E3), "HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED)"},
      {static_cast<HRESULT>(0x12345678), "0x12345678"},
  };
  // E_INVALIDARG is the same number as the wrapped ERROR_INVALID_PARAMETER, and the short name
  // wins. A code without a name comes back as its hex digits.
  for (const Case& c : cases) EXPECT_STREQ(HResultName(c.code), c.name);
}

TEST(Guid, ParsesAndFormatsTheRegistryForm) {
  const auto guid = platform::ParseGuid("{e2b5183a-99ea-4cc3-ad6b-80ca8d715b80}");
  ASSERT_TRUE(guid.has_value());
  EXPECT_EQ(*guid, GUID_DEVINTERFACE_BIOMETRIC_READER);
  EXPECT_EQ(platform::FormatGuid(*guid), "{E2B5183A-99EA-4CC3-AD6B-80CA8D715B80}");
  // Braces are optional and either letter case is accepted, whereas FormatGuid writes braces and
  // capitals.
  const auto bare = platform::ParseGuid("0D51A335-B529-4EFE-B3DA-CA031D072D16");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->Data1, 0x0D51A335u);
  EXPECT_EQ(bare->Data4[7], 0x16);
  EXPECT_NE(*bare, *guid);
}

TEST(Guid, RejectsMalformedText) {
  const char* bad[] = {
      "",
      "{E2B5183A-99EA-4CC3-AD6B-80CA8D715B80",   // missing brace
      "E2B5183A-99EA-4CC3-AD6B-80CA8D715B8",     // short
      "{E2B5183A-99EA-4CC3-AD6B-80CA8D715B8G}",  // not hex
      "{E2B5183A+99EA-4CC3-AD6B-80CA8D715B80}",  // wrong separator
      "(E2B5183A-99EA-4CC3-AD6B-80CA8D715B80)",  // wrong brackets
  };
  // A refusal is an empty optional, so a caller has to test the result before dereferencing it.
  for (const char* text : bad) EXPECT_FALSE(platform::ParseGuid(text).has_value()) << text;
}

}  // namespace
