// Loading driver modules: the framework version check, the class object, failures.
#include <gtest/gtest.h>

#include "host/umdf/umdf_host.h"

namespace host::umdf {
namespace {

// Only joins the build's module directory, the name and ".so". It doesn't check that the file
// exists, which the "no_such_module" row relies on.
std::string Module(const char* name) {
  return std::string(FP_FAKE_MODULE_DIR) + "/" + name + ".so";
}

TEST(UmdfVersion, SameMajorAndNoNewerMinorRun) {
  struct Case {
    std::uint32_t major, minor;
    // The major must be 1 exactly and the minor at most 11: 1.9 runs, 1.12 does not, and 0.11 is
    // refused although it is older.
    bool runs;
  } cases[] = {{1, 11, true}, {1, 0, true}, {1, 9, true}, {1, 12, false}, {2, 0, false}, {0, 11, false}};
  for (const auto& c : cases) {
    std::string message;
    EXPECT_EQ(SUCCEEDED(CheckUmdfVersion({c.major, c.minor, 0}, &message)), c.runs) << c.major << "." << c.minor;
    EXPECT_EQ(message.empty(), c.runs);
  }
}

TEST(DriverLoading, ModulesAreCheckedBeforeTheirDriverIsCreated) {
  struct Case {
    std::string path;
    HRESULT expected;
    const char* message;  // part of the explanation
  } cases[] = {
      {Module("fake_umdf_good"), S_OK, ""},
      {Module("fake_umdf_major2"), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), "version 2.0"},
      {Module("fake_umdf_newer"), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), "version 1.15"},
      {Module("fake_umdf_unversioned"), HRESULT_FROM_WIN32(ERROR_BAD_FORMAT), "Microsoft_WDF_UMDF_Version"},
      {Module("no_such_module"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "cannot load"},
  };
  for (const auto& c : cases) {
    // A fresh host per row, so neither a loaded driver nor an error text carries over.
    UmdfHost host;
    EXPECT_EQ(host.LoadDriver(c.path), c.expected) << c.path;
    // The good row has an empty text, which find() matches at position 0 whatever LastError()
    // holds.
    EXPECT_NE(host.LastError().find(c.message), std::string::npos) << host.LastError();
    if (c.expected == S_OK) {
      EXPECT_EQ(host.DriverVersion().MajorVersion, 1u);
      EXPECT_EQ(host.DriverVersion().MinorVersion, 11u);
      std::shared_ptr<DeviceNode> node;
      // E_NOTIMPL comes from the fake's own OnDeviceAdd, so it also shows that the driver entry
      // was created and called.
      EXPECT_EQ(host.AddDevice(nullptr, &node), E_NOTIMPL) << "the fake adds no device";
    }
  }
}

TEST(DriverLoading, AnUnknownClassIdIsRefused) {
  UmdfHost host;
  const CLSID other{0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  // The module itself loads in the test above; here its DllGetClassObject turns down the class id.
  EXPECT_EQ(host.LoadDriver(Module("fake_umdf_good"), other), CLASS_E_CLASSNOTAVAILABLE);
  std::shared_ptr<DeviceNode> node;
  EXPECT_EQ(host.AddDevice(nullptr, &node), E_UNEXPECTED) << "no driver is loaded";
}

}  // namespace
}  // namespace host::umdf
