// Loads the SensorDriver module into the framework host the way the system's driver host
// does (its version export, DllGetClassObject, the driver entry) on a simulated family B
// sensor showing a generated finger, and runs the device's life: add, hardware
// preparation, the biometric requests with size negotiation, one capture, release and
// unload. Built for Linux and for Windows (run under Wine); prints "N passed, N failed".
//
//   driver_lifecycle MODULE
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "host/umdf/umdf_host.h"
#include "host/usb/simulated_device.h"
#include "platform/dynamic_library.h"
#include "platform/text.h"
#include "platform/umdf/module.h"
#include "platform/winbio_types.h"
#include "sim/sensors/family_b_sensor.h"

namespace {

// Every check in the run adds one to exactly one of these two counts. They are shared so that main
// can print the totals and derive the exit status from g_failed alone.
int g_passed = 0;
int g_failed = 0;

// A failure is counted and printed but does not stop the run, so callers must test a pointer
// themselves before using it after a failed check.
void Check(bool ok, const std::string& what) {
  if (ok) {
    ++g_passed;
  } else {
    ++g_failed;
    std::printf("FAILED: %s\n", what.c_str());
  }
}

std::string Hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// The comparison is exact: a different success code, such as S_FALSE where S_OK is wanted, fails
// as well.
void CheckResult(HRESULT got, HRESULT want, const std::string& what) {
  Check(got == want,
        what + ": " + Hex(static_cast<std::uint32_t>(got)) + ", expected " + Hex(static_cast<std::uint32_t>(want)));
}

// Returns 0 when the four bytes do not all lie inside the buffer, so a short reply fails the
// comparison that follows instead of being read past its end. Offset 16, for example, needs at
// least 20 bytes.
std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Decodes from offset at to the first zero unit or the end of the buffer, ignoring an odd last
// byte. An offset past the end gives an empty string.
std::string Utf16At(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::u16string s;
  for (std::size_t i = at; i + 1 < b.size(); i += 2) {
    // Low byte first: the bytes 56 00 give 0x0056, the letter V.
    const char16_t c = static_cast<char16_t>(b[i] | b[i + 1] << 8);
    if (c == 0) break;
    s.push_back(c);
  }
  return platform::Utf16ToUtf8(s);
}

// The module's own class-object entry, called directly as the system's host would.
void CheckClassObjectEntry(const std::string& path) {
  std::string error;
  void* module = platform::OpenLibrary(path, &error);
  Check(module != nullptr, "the module loads: " + error);
  if (module == nullptr) return;
  auto entry = reinterpret_cast<DllGetClassObjectFn>(platform::LibrarySymbol(module, kUmdfClassObjectSymbol));
  auto* version = static_cast<const UmdfVersionData*>(platform::LibrarySymbol(module, kUmdfVersionSymbol));
  Check(entry != nullptr, "DllGetClassObject is exported");
  Check(version != nullptr && version->MajorVersion == 1 && version->MinorVersion == 11,
        "Microsoft_WDF_UMDF_Version is exported as 1.11");
  if (entry != nullptr) {
    CheckResult(entry(kSensorDriverClassId, IID_IClassFactory, nullptr), E_POINTER, "class object with no out pointer");
    // The pointer starts out non-null so that finding it null after the refused call proves the
    // entry wrote to it.
    void* object = reinterpret_cast<void*>(1);
    CheckResult(entry(IID_IUnknown, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE, "unknown class id");
    Check(object == nullptr, "an unknown class id clears the out pointer");
    IClassFactory* factory = nullptr;
    CheckResult(entry(kSensorDriverClassId, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK,
                "the driver class's factory");
    IClassFactory* again = nullptr;
    // This result needs no check of its own: a failed call leaves again null, and the comparison
    // below then fails.
    entry(kSensorDriverClassId, IID_IClassFactory, reinterpret_cast<void**>(&again));
    Check(factory != nullptr && factory == again, "the class factory is created once and kept");
    // Both references go back before the module is closed, because the factory's code lives inside
    // that module.
    SafeRelease(factory);
    SafeRelease(again);
  }
  platform::CloseLibrary(module);
}

// The structure is zeroed first, so fields not set here reach the driver as zero, and is then
// copied into plain bytes, the form Control takes as input.
std::vector<std::uint8_t> CaptureParameters() {
  WINBIO_CAPTURE_PARAMETERS p{};
  p.PayloadSize = sizeof p;
  p.Purpose = WINBIO_PURPOSE_VERIFY;
  p.Format.Owner = WINBIO_ANSI_381_FORMAT_OWNER;
  p.Format.Type = WINBIO_ANSI_381_FORMAT_TYPE;
  p.Flags = WINBIO_DATA_FLAG_RAW;
  std::vector<std::uint8_t> b(sizeof p);
  std::memcpy(b.data(), &p, sizeof p);
  return b;
}

// The steps depend on one another: the driver is loaded before the device is added, the hardware
// is prepared before requests are sent, and without a node or a handle the rest is skipped.
void RunDevice(const std::string& path) {
  using host::umdf::IoResult;
  host::umdf::UmdfHost host;
  CheckResult(host.LoadDriver(path), S_OK, "the host loads the driver (" + host.LastError() + ")");
  Check(host.DriverVersion().MajorVersion == 1 && host.DriverVersion().MinorVersion == 11,
        "the host reads framework version 1.11");

  // A finger rests on the sensor from the start: the capture goes straight through.
  auto sensor = std::make_shared<sim::FamilyBSensor>(sim::FingerScript().Place(sim::Millis{0}, 3, 1));
  std::shared_ptr<host::umdf::DeviceNode> node;
  CheckResult(host.AddDevice(std::make_shared<host::usb::SimulatedUsbDevice>(sensor), &node), S_OK,
              "OnDeviceAdd (" + host.LastError() + ")");
  if (node == nullptr) return;
  CheckResult(host.PrepareHardware(*node), S_OK, "OnPrepareHardware (" + host.LastError() + ")");
  std::unique_ptr<host::umdf::DeviceHandle> handle;
  CheckResult(host.Open(GUID_DEVINTERFACE_BIOMETRIC_READER, &handle), S_OK, "the biometric device interface opens");
  if (handle == nullptr) return;

  // An output buffer of four bytes has room only for the required size, so the request succeeds
  // with information 4 and the number 1580 instead of the attributes.
  const IoResult small = handle->Control(IOCTL_BIOMETRIC_GET_ATTRIBUTES, {}, 4);
  Check(small.status == S_OK && small.information == 4 && U32(small.output, 0) == 1580,
        "a 4-byte attributes buffer receives the size 1580");
  const IoResult attributes = handle->Control(IOCTL_BIOMETRIC_GET_ATTRIBUTES, {}, 1580);
  Check(attributes.status == S_OK && attributes.information == 1580, "attributes complete with 1580 bytes");
  // Offset 1576 is the last four-byte field of the 1580-byte reply.
  Check(U32(attributes.output, 16) == 8 && U32(attributes.output, 1576) == 0x0401001Bu,
        "attributes name a fingerprint sensor with the finger image format");
  Check(Utf16At(attributes.output, 540) == "Veltrix K3",
        "the model name comes from the sensor: '" + Utf16At(attributes.output, 540) + "'");

  const IoResult status = handle->Control(IOCTL_BIOMETRIC_GET_SENSOR_STATUS, {}, 20);
  Check(status.status == S_OK && status.information == 20 && U32(status.output, 8) == WINBIO_SENSOR_READY,
        "the sensor is ready after preparation");
  // Three bytes cannot hold even the required size, so here an error is expected rather than a
  // negotiated size.
  const IoResult tooShort = handle->Control(IOCTL_BIOMETRIC_GET_SENSOR_STATUS, {}, 3);
  CheckResult(tooShort.status, E_INVALIDARG, "a buffer shorter than 4 bytes");

  const std::vector<std::uint8_t> parameters = CaptureParameters();
  // The same parameters are sent twice: first with four bytes of output to learn the size, then
  // with exactly that size. Should the first reply be empty, needed is 0 and the check below
  // fails.
  const IoResult size = handle->Control(IOCTL_BIOMETRIC_CAPTURE_DATA, parameters, 4);
  const std::uint32_t needed = U32(size.output, 0);
  Check(size.status == S_OK && size.information == 4 && needed > 20, "the capture size is negotiated: " + Hex(needed));
  const IoResult capture = handle->Control(IOCTL_BIOMETRIC_CAPTURE_DATA, parameters, needed);
  CheckResult(capture.status, S_OK, "the capture request completes");
  // The request's own status and the capture's outcome are separate results: the request can
  // complete with S_OK while the field at offset 4 reports a failed capture.
  CheckResult(static_cast<HRESULT>(U32(capture.output, 4)), S_OK, "the capture's WinBio outcome");
  const std::uint32_t birSize = U32(capture.output, 16);
  // 80 bytes of record header block, 56 of image header and one byte per pixel: 136 + 200000 =
  // 200136.
  Check(birSize == 80 + 56 + 400 * 500,
        "the capture holds a 400 x 500 finger image record: " + std::to_string(birSize));

  CheckResult(host.ReleaseHardware(*node), S_OK, "OnReleaseHardware");
  // The handle is dropped while the host still exists. The host's errors are read only after
  // Shutdown, so rule breaks during the teardown are counted too.
  handle.reset();
  host.Shutdown();
  Check(host.Errors().Empty(), "the host saw no rule breaks: " + host.Errors().Text());
}

#ifdef _WIN32
// The driver writes its log only while its directory exists: made here, inside the test's
// own Wine prefix, before the driver is loaded.
const std::filesystem::path kLogDirectory = "c:\\2020_DriverTest_0518";

void PrepareLogDirectory() {
  // Errors can be ignored here: if the directory cannot be made, CheckLog finds no file and fails.
  // Emptying it first keeps logs of earlier runs out of the count.
  std::error_code ignored;
  std::filesystem::remove_all(kLogDirectory, ignored);
  std::filesystem::create_directory(kLogDirectory, ignored);
}

// One log file per host process, named from the local time of the first device.
void CheckLog() {
  std::vector<std::filesystem::path> logs;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(kLogDirectory, error)) logs.push_back(entry.path());
  const std::string name = logs.size() == 1 ? logs[0].filename().string() : "";
  Check(
      name.size() == 31 && name.rfind("wbf_quorvex_", 0) == 0 && name.substr(20, 1) == "_" && name.substr(27) == ".log",
      "one log file wbf_quorvex_YYYYMMDD_HHMMSS.log in c:\\2020_DriverTest_0518, found " + std::to_string(logs.size()) +
          " (" + name + ")");
  if (logs.size() != 1) return;
  std::ifstream in(logs[0]);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Check(text.find("[OnReleaseHardware]") != std::string::npos && text.find("DeviceName = ") != std::string::npos,
        "the log holds the lifecycle's lines");
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: driver_lifecycle MODULE\n");
    return 2;
  }
#ifdef _WIN32
  PrepareLogDirectory();
#endif
  // This check opens and closes the module by itself before the host loads it in RunDevice.
  CheckClassObjectEntry(argv[1]);
  RunDevice(argv[1]);
#ifdef _WIN32
  // The log is read after RunDevice has returned, when the host is gone and the release lines have
  // been written.
  CheckLog();
#endif
  std::printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
