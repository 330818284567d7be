// fpctl info: the sensor attributes the driver reports, asked for through the
// framework host with a real attribute request.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/winbio_types.h"
#include "tools/fpctl/cli.h"
#include "tools/fpctl/json.h"
#include "tools/fpctl/outcome.h"
#include "tools/fpctl/support_device.h"

namespace {

// Asks the sensor driver for its attributes and shows them as text, JSON or both. RunInfo checks
// the options, opens the device, fetches the raw answer and tests two result codes, that of the
// request and the one inside the answer. Decode then turns the bytes into an Attributes value
// through U32 and Text, which check the buffer's length on each read. Both output forms are made
// from that one value.
const char* kName = "info";

// Holds its own copies of the fields, so it does not depend on the answer buffer. Numbers start at
// 0.
struct Attributes {
  std::string manufacturer, model, serial;
  DWORD firmwareMajor = 0, firmwareMinor = 0;
  DWORD sensorType = 0, sensorSubType = 0, capabilities = 0;
  std::vector<WINBIO_REGISTERED_FORMAT> formats;
};

// Reads a field by copying, so the offset needs no alignment. A field that runs past the end of
// the answer reads as 0.
DWORD U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  DWORD v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}

// A NUL-terminated UTF-16 field of at most WINBIO_MAX_STRING_LEN units.
std::string Text(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::u16string s;
  // Both bytes of a unit have to be inside the buffer, hence the + 1. The text ends at a NUL, at
  // the field's length or at the end of the buffer, whichever comes first.
  for (std::size_t i = 0; i < WINBIO_MAX_STRING_LEN && at + 2 * i + 1 < b.size(); ++i) {
    // The low byte comes first: 0x42 0x01 gives 0x0142.
    auto c = static_cast<char16_t>(b[at + 2 * i] | (b[at + 2 * i + 1] << 8));
    if (c == 0) break;
    s.push_back(c);
  }
  return platform::Utf16ToUtf8(s);
}

// Works from field offsets instead of casting the buffer to the structure, because the answer has
// a variable length and may be shorter than the structure. Missing numbers become 0 and missing
// strings empty.
Attributes Decode(const std::vector<std::uint8_t>& b) {
  Attributes a;
  a.sensorType = U32(b, offsetof(WINBIO_SENSOR_ATTRIBUTES, SensorType));
  a.sensorSubType = U32(b, offsetof(WINBIO_SENSOR_ATTRIBUTES, SensorSubType));
  a.capabilities = U32(b, offsetof(WINBIO_SENSOR_ATTRIBUTES, Capabilities));
  a.manufacturer = Text(b, offsetof(WINBIO_SENSOR_ATTRIBUTES, ManufacturerName));
  a.model = Text(b, offsetof(WINBIO_SENSOR_ATTRIBUTES, ModelName));
  a.serial = Text(b, offsetof(WINBIO_SENSOR_ATTRIBUTES, SerialNumber));
  a.firmwareMajor = U32(b, offsetof(WINBIO_SENSOR_ATTRIBUTES, FirmwareVersion));
  // The minor number is the four bytes right after the major one.
  a.firmwareMinor = U32(b, offsetof(WINBIO_SENSOR_ATTRIBUTES, FirmwareVersion) + 4);
  const std::size_t formatsAt = offsetof(WINBIO_SENSOR_ATTRIBUTES, SupportedFormat);
  DWORD entries = U32(b, offsetof(WINBIO_SENSOR_ATTRIBUTES, SupportedFormatEntries));
  // The entry count comes from the answer itself, so the buffer's length limits it too. With 3
  // entries claimed but 10 bytes left, the third would need 12, so two are read. The step of 4 is
  // the size of one WINBIO_REGISTERED_FORMAT, two 16-bit values.
  for (DWORD i = 0; i < entries && formatsAt + 4 * (i + 1) <= b.size(); ++i) {
    WINBIO_REGISTERED_FORMAT f{};
    std::memcpy(&f, b.data() + formatsAt + 4 * i, sizeof f);
    a.formats.push_back(f);
  }
  return a;
}

int RunInfo(std::vector<std::string> argv) {
  fpctl::Args args(std::move(argv), fpctl::kSensorOptions, {}, {"json"});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  if (!args.positional().empty()) return fpctl::UsageError(kName, "unexpected argument '" + args.positional()[0] + "'");
  fpctl::SensorOptions options;
  std::string error;
  if (!fpctl::ReadSensorOptions(args, options, error)) return fpctl::UsageError(kName, error);

  const auto target = fpctl::JsonTarget(args);
  // Done before the device is opened, since preparing the sensor takes seconds.
  if (target && !fpctl::CheckOutputPath(*target, error)) return fpctl::UsageError(kName, "--json: " + error);
  std::unique_ptr<fpctl::DeviceSession> session;
  if (const HRESULT hr = fpctl::OpenDevice(options, session, error); FAILED(hr))
    return fpctl::Fail(kName, fpctl::ExitCodeOf(hr), error);
  std::vector<std::uint8_t> answer;
  HRESULT hr = fpctl::QuerySized(session->Handle(), IOCTL_BIOMETRIC_GET_ATTRIBUTES, {}, answer, error);
  if (FAILED(hr)) return fpctl::Failure(kName, "attributes: " + error);
  // The request can succeed while the sensor reports a failure of its own, as a result code at
  // offset 4 of the answer. Without this test the fields of a failed answer would be shown as real
  // attributes.
  if (HRESULT inner = static_cast<HRESULT>(U32(answer, 4)); FAILED(inner)) {
    return fpctl::Failure(kName, "the sensor reported " + fpctl::Explain(inner));
  }
  const Attributes a = Decode(answer);
  const std::string version = std::to_string(a.firmwareMajor) + "." + std::to_string(a.firmwareMinor);

  if (target) {
    fpctl::JsonArray formats;
    for (const auto& f : a.formats)
      formats.raw(fpctl::JsonObject().number("owner", f.Owner).number("type", f.Type).str());
    fpctl::JsonObject j;
    j.text("sensor", options.kind).text("location", session->Location()).text("manufacturer", a.manufacturer);
    j.text("model", a.model).text("serial_number", a.serial).text("firmware_version", version);
    j.number("firmware_major", a.firmwareMajor).number("firmware_minor", a.firmwareMinor);
    j.number("sensor_type", a.sensorType).number("sensor_sub_type", a.sensorSubType);
    j.number("capabilities", a.capabilities).raw("formats", formats.str());
    if (!fpctl::WriteJson(*target, j.str(), error)) return fpctl::Failure(kName, error);
    // With JSON on standard output the command ends here, so that no text follows the object. With
    // JSON in a file the text is printed as well.
    if (fpctl::JsonToStdout(target)) return fpctl::kExitOk;
  }
  // Strings from the device go through Printable for the terminal, while the JSON above gets them
  // as decoded.
  std::printf("sensor:           %s\n", fpctl::Printable(session->Location()).c_str());
  std::printf("manufacturer:     %s\n", fpctl::Printable(a.manufacturer).c_str());
  std::printf("model:            %s\n", fpctl::Printable(a.model).c_str());
  std::printf("serial number:    %s\n", fpctl::Printable(a.serial).c_str());
  std::printf("firmware version: %s\n", version.c_str());
  std::printf("type:             %s, sub-type %u, capabilities 0x%X\n",
              a.sensorType == WINBIO_TYPE_FINGERPRINT ? "fingerprint" : "other", a.sensorSubType, a.capabilities);
  // One line per format, owner first; a sensor that reports none gets no such line.
  for (const auto& f : a.formats) std::printf("format:           0x%04X/0x%04X\n", f.Owner, f.Type);
  return 0;
}

const fpctl::Registration reg{
    {kName, "show the sensor's attributes as the driver reports them",
     std::string("usage: fpctl info [--sensor sim-a|sim-b|usb] [--json[=FILE]] [options]\n\n"
                 "Loads the sensor driver in the framework host, prepares the sensor\n"
                 "(about 3 s) and asks for its attributes: manufacturer, model, serial\n"
                 "number and firmware version.\n\n") +
         fpctl::kSensorHelp +
         "  --json[=FILE]    one JSON object (snake_case keys) instead of the text, or into FILE\n",
     &RunInfo}};

}  // namespace
