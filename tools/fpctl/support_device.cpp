/*
 * Turns a command's sensor options into a running driver session and takes it down again.
 * ReadSensorOptions fills a SensorOptions; OpenDevice makes a simulated, replayed or real USB
 * device from it, wraps that in a recorder if asked, and gives it to a UmdfHost that loads the
 * driver, adds the device, prepares it and opens its interface. The DeviceSession owns the host,
 * node and handle from then on, and the handle has to go before the host shuts down. Failures come
 * back as false or a failed HRESULT, with the reason in the caller's error string.
 */
#include "tools/fpctl/support_device.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "host/usb/libusb_device.h"
#include "host/usb/simulated_device.h"
#include "platform/winbio_types.h"
#include "tools/fpctl/interrupt.h"
#include "tools/fpctl/outcome.h"
#include "tools/fpctl/plugin_path.h"

namespace fpctl {

namespace fs = std::filesystem;

namespace {

// The cast prints a failure code as its 32-bit pattern, so E_UNEXPECTED reads 0x8000FFFF; with the
// terminator that takes 11 of the 16 bytes.
std::string HexResult(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// The prefix is stripped first because from_chars does not accept it. Four digits at most always
// fit 16 bits, and the end check refuses trailing characters: "04g1" stops at the g. By then out
// already holds 4, so it means nothing after false.
bool ParseHex16(std::string_view text, std::uint16_t& out) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.empty() || text.size() > 4) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

const std::vector<std::string> kSensorOptions = {"sensor", "script", "seed",      "device",
                                                 "driver", "record", "sim-eeprom"};

const char* const kSensorHelp =
    "  --sensor KIND    sim-b: the simulated family B sensor (default); sim-a: the simulated\n"
    "                   family A optical sensor; usb: the one real sensor attached, usb:BUS-ADDR\n"
    "                   the one at that place ('fpctl devices' lists them); replay:FILE a\n"
    "                   recorded session played back to the driver\n"
    "  --record FILE    writes every USB transfer of the session into FILE (a replay:FILE)\n"
    "  --script TEXT    the simulated finger, e.g. \"place@500ms:3/2 lift@4s\" (finger 3,\n"
    "                   impression 2; events place, fake, lift; times from when\n"
    "                   the sensor is ready); \"fake@1s:silicone:3/1\" a cast of finger 3 in\n"
    "                   gelatine (the default), silicone, latex or glue\n"
    "  --seed N         the simulated sensor's set of generated fingers (default 1)\n"
    "  --device VID:PID also look for a sensor with these USB ids (hex)\n"
    "  --driver FILE    the sensor driver plug-in (default: $FP_SENSOR_DRIVER, else\n"
    "                   libSensorDriver.so next to fpctl or in the library folder)\n"
    "  --sim-eeprom FILE  sim-a: the sensor's boot EEPROM (its firmware), read from FILE\n"
    "                   when it exists and written back at the end, so that a firmware\n"
    "                   update outlives the run\n";

// Reduces kind to one of four plain words, with the rest of "usb:" and "replay:" moved into fields
// of their own. After false, out may be half filled and must not be used. captureTime and
// vendorAccess are not touched here, so a command sets those itself.
bool ReadSensorOptions(Args& args, SensorOptions& out, std::string& error) {
  out.kind = args.get("sensor", "sim-b");
  if (out.kind.starts_with("usb:")) {
    out.usbSelector = host::usb::ParseSensorSelector(std::string_view(out.kind).substr(4));
    if (!out.usbSelector) {
      // The message can still quote the full text, since kind is shortened only once the selector
      // has parsed.
      error = "bad sensor '" + out.kind + "' (usb:BUS-ADDR in decimal, e.g. usb:001-005)";
      return false;
    }
    out.kind = "usb";
  } else if (out.kind.starts_with("replay:") && out.kind.size() > 7) {
    // The prefix is 7 characters long. A bare "replay:" does not enter this branch, keeps its
    // colon and is refused as unknown below.
    out.replayPath = out.kind.substr(7);
    out.kind = "replay";
  }
  if (out.kind != "sim-a" && out.kind != "sim-b" && out.kind != "usb" && out.kind != "replay") {
    error = "unknown sensor '" + out.kind + "' (sim-a, sim-b, usb, usb:BUS-ADDR or replay:FILE)";
    return false;
  }
  out.recordPath = args.get("record", "");
  if (!out.recordPath.empty() && !CheckOutputPath(out.recordPath, error)) {
    error = "--record: " + error;
    return false;
  }
  if (auto text = args.get("script")) {
    // Parse is handed error directly, so its own message is the one reported. Without --script,
    // out.script stays as it was.
    auto script = sim::FingerScript::Parse(*text, &error);
    if (!script) return false;
    out.script = *script;
  }
  // getInt reports a bad number through args, not through its result, hence the ok() check before
  // anything else is read.
  out.seed = static_cast<std::uint64_t>(args.getInt("seed", 1, 0, 1LL << 53));
  if (!args.ok()) {
    error = args.error();
    return false;
  }
  if (auto device = args.get("device")) {
    auto colon = device->find(':');
    std::uint16_t vid = 0, pid = 0;
    // Parsing into locals means both ids are stored or neither. A second colon is refused too: in
    // "1:2:3" the product part "2:3" stops at its colon.
    if (colon == std::string::npos || !ParseHex16(std::string_view(*device).substr(0, colon), vid) ||
        !ParseHex16(std::string_view(*device).substr(colon + 1), pid)) {
      error = "bad --device '" + *device + "' (VID:PID in hex, e.g. 2f1a:0461)";
      return false;
    }
    out.vendorId = vid;
    out.productId = pid;
  }
  out.driverPath = args.get("driver", "");
  out.simBootEeprom = args.get("sim-eeprom", "");
  // Only the sim-a branch of OpenDevice uses this file, so for another kind the option would be
  // silently without effect.
  if (!out.simBootEeprom.empty() && out.kind != "sim-a") {
    error = "--sim-eeprom needs the simulated family A sensor (--sensor sim-a)";
    return false;
  }
  return true;
}

// The order matters: the handle closes first, then Shutdown lets the driver send its last
// transfers, then the recording is closed, and the EEPROM is read last so that it holds whatever
// the driver changed until then. While a recording is open, Shutdown runs twice here, so it must
// bear a repeated call.
DeviceSession::~DeviceSession() {
  handle_.reset();
  // host_ is still null when OpenDevice gave up before creating it.
  if (host_) host_->Shutdown();
  std::string error;
  if (!FinishRecording(error)) std::fprintf(stderr, "fpctl: --record: %s\n", error.c_str());
  if (simulatedA_ && !simBootEeprom_.empty()) {
    const std::vector<std::uint8_t> eeprom = simulatedA_->Controller().Eeprom();
    if (FILE* f = std::fopen(simBootEeprom_.c_str(), "wb")) {
      const bool written = std::fwrite(eeprom.data(), 1, eeprom.size(), f) == eeprom.size();
      // fclose flushes the buffer, so a full disk may show only there. It stands first in the
      // condition so that the file is closed after a short write as well.
      if ((std::fclose(f) != 0 || !written)) {
        std::fprintf(stderr, "could not keep the sensor's EEPROM in %s\n", Printable(simBootEeprom_).c_str());
      }
    }
  }
}

// Takes the old device out of the host before the sensor restarts, then repeats the add, prepare
// and open steps of OpenDevice with the same driver. After a failure handle_ may be empty, so
// Handle() must not be used.
HRESULT DeviceSession::Replug(std::string& error) {
  if (!simulatedA_) {
    error = "only the simulated family A sensor can be plugged in again";
    return E_NOTIMPL;
  }
  handle_.reset();
  host_->RemoveDevice(*node_);
  node_.reset();
  simulatedA_->Reenumerate();
  // A new USB device around the same sensor object, so the EEPROM contents carry over.
  // SimulatedNow() reads its clock through this member, which therefore has to follow the new
  // device.
  simulatedUsb_ = std::make_shared<host::usb::SimulatedUsbDevice>(simulatedA_);
  std::fprintf(stderr, "plugging the simulated sensor in again (about 3 s)...\n");
  HRESULT hr = host_->AddDevice(simulatedUsb_, &node_);
  if (SUCCEEDED(hr)) hr = host_->PrepareHardware(*node_);
  if (SUCCEEDED(hr)) hr = host_->Open(GUID_DEVINTERFACE_BIOMETRIC_READER, &handle_, {"fpctl", false});
  if (FAILED(hr)) error = host_->LastError() + VerboseCode(hr);
  return hr;
}

// Closing the file also ends the session, so call this only when the handle is no longer needed.
// The recorder is dropped even if Close fails: a second call, such as the destructor's, returns
// true and does not report the failure again.
bool DeviceSession::FinishRecording(std::string& error) {
  if (!recording_) return true;
  // The driver's last transfers (its hardware release) belong in the file too.
  handle_.reset();
  if (host_) host_->Shutdown();
  const bool ok = recording_->Close(error);
  recording_.reset();
  return ok;
}

host::usb::AccessHelp SensorAccessHelp() {
  host::usb::AccessHelp help;
#ifdef FP_UDEV_GROUP
  // Without FP_UDEV_GROUP in the build, the group keeps the default of AccessHelp.
  help.group = FP_UDEV_GROUP;
#endif
  return help;
}

namespace {

// The boot EEPROM kept by an earlier run; empty when there is none yet.
bool ReadBootEeprom(const std::string& path, std::vector<std::uint8_t>& image, std::string& error) {
  std::error_code ec;
  // A missing file counts as success and leaves the image as the caller passed it.
  if (!fs::exists(path, ec)) return true;
  // Checked before the buffer is sized from it. A file of exactly kEepromSize bytes passes, one
  // byte more is refused.
  const auto size = fs::file_size(path, ec);
  if (ec || size > sim::Fx2Controller::kEepromSize) {
    error = "'" + path + "' is not a simulated sensor's EEPROM (64 KiB at most)";
    return false;
  }
  image.resize(static_cast<std::size_t>(size));
  FILE* f = std::fopen(path.c_str(), "rb");
  // A short read counts as a failure, while an empty file succeeds, as 0 bytes read equal its
  // size.
  const bool read = f != nullptr && std::fread(image.data(), 1, image.size(), f) == image.size();
  if (f != nullptr) std::fclose(f);
  if (!read) error = "cannot read '" + path + "'";
  return read;
}

// The real sensor the options pick, opened; the error says what to do when none fits.
std::shared_ptr<host::usb::UsbDevice> OpenRealSensor(const SensorOptions& options, std::string& error) {
  host::usb::LibusbEnumerator enumerator;
  std::vector<host::usb::SensorListing> sensors;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> extra;
  // The pair is used only when both ids are present. Survey gets it as an addition to its search,
  // and the erase below then drops every listing with other ids, so the selection is made among
  // matching devices only.
  if (options.vendorId && options.productId) extra.emplace(*options.vendorId, *options.productId);
  if (!host::usb::Survey(enumerator, SensorAccessHelp(), sensors, error, extra)) return nullptr;
  if (extra) {
    std::erase_if(sensors, [&](const auto& s) { return s.vendorId != extra->first || s.productId != extra->second; });
  }
  host::usb::Selection chosen = host::usb::SelectSensor(sensors, options.usbSelector);
  if (!chosen.sensor) {
    error = chosen.error;
    return nullptr;
  }
  // Bus and address are part of the filter because two sensors of the same model share their
  // vendor and product ids.
  host::usb::UsbDeviceFilter filter{chosen.sensor->vendorId, chosen.sensor->productId, chosen.sensor->bus,
                                    chosen.sensor->address};
  auto opened = host::usb::LibusbDevice::Open(filter);
  if (!opened.device) {
    error = opened.message;
    return nullptr;
  }
  return std::move(opened.device);
}

}  // namespace

HRESULT OpenDevice(const SensorOptions& options, std::unique_ptr<DeviceSession>& session, std::string& error) {
  std::string driver;
  // The plug-in is looked up first, so a missing driver is reported before any sensor is opened or
  // recording created.
  if (!FindPlugin(kDriverPlugin, options.driverPath, driver, error)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // Every early return below destroys s, and its destructor undoes the steps taken so far. The
  // caller's session is assigned only at the very end.
  auto s = std::unique_ptr<DeviceSession>(new DeviceSession());
  std::shared_ptr<host::usb::UsbDevice> usb;
  std::shared_ptr<host::usb::SimulatedUsbDevice> simulatedUsb;
  if (options.kind == "usb") {
    usb = OpenRealSensor(options, error);
    if (!usb) return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
  } else if (options.kind == "replay") {
    host::usb::Recording recording;
    if (!host::usb::LoadRecording(options.replayPath, recording, error)) {
      return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
    }
    // The session keeps its own reference so that ReplayDivergence() can still ask the device once
    // the driver is running on it.
    s->replay_ = std::make_shared<host::usb::ReplayUsbDevice>(std::move(recording));
    usb = s->replay_;
  } else if (options.kind == "sim-a") {
    sim::FamilyAOptions sensorOptions;
    sensorOptions.images = sim::GeneratedFingerprints(options.seed, sim::kFingerPlaneWidth, sim::kFingerPlaneHeight);
    sensorOptions.casts = sim::GeneratedCasts(options.seed, sim::kFingerPlaneWidth, sim::kFingerPlaneHeight);
    if (!ReadBootEeprom(options.simBootEeprom, sensorOptions.bootEeprom, error)) return E_INVALIDARG;
    // Set only after the file was read. If ReadBootEeprom refuses it, no simulated sensor exists
    // yet either, so the destructor does not overwrite the file.
    s->simBootEeprom_ = options.simBootEeprom;
    // Starts with an empty script; the real one is set once the interface is open, when its start
    // time is known.
    s->simulatedA_ = std::make_shared<sim::FamilyASensor>(sim::FingerScript(), sensorOptions);
    simulatedUsb = std::make_shared<host::usb::SimulatedUsbDevice>(s->simulatedA_);
    usb = simulatedUsb;
  } else {
    sim::FamilyBOptions sensorOptions;
    sensorOptions.images = sim::GeneratedFingerprints(options.seed);
    sensorOptions.captureTime = options.captureTime;
    s->simulated_ = std::make_shared<sim::FamilyBSensor>(sim::FingerScript(), sensorOptions);
    simulatedUsb = std::make_shared<host::usb::SimulatedUsbDevice>(s->simulated_);
    usb = simulatedUsb;
  }
  s->location_ = usb->Location();
  s->simulatedUsb_ = simulatedUsb;
  if (!options.recordPath.empty()) {
    auto writer =
        host::usb::RecordingWriter::Create(options.recordPath, host::usb::RecordingUsbDevice::DeviceOf(*usb), error);
    if (!writer) return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    // The recorder takes the device's place in usb, so the driver's transfers pass through it,
    // whether the device behind it is real, simulated or replayed.
    s->recording_ = std::make_shared<host::usb::RecordingUsbDevice>(usb, std::move(writer));
    usb = s->recording_;
  }
  s->host_ = std::make_unique<host::umdf::UmdfHost>();
  HRESULT hr = s->host_->LoadDriver(driver);
  if (SUCCEEDED(hr)) hr = s->host_->AddDevice(usb, &s->node_);
  if (SUCCEEDED(hr)) {
    // The driver's preparation takes about 3 seconds and cannot be interrupted; Ctrl-C
    // pressed meanwhile cancels the command as soon as it ends.
    InterruptGuard interruptible;
    std::fprintf(stderr, "preparing the sensor at %s (about 3 s)...\n", Printable(s->location_).c_str());
    hr = s->host_->PrepareHardware(*s->node_);
    if (SUCCEEDED(hr) && Interrupted()) {
      error = "cancelled while the sensor was being prepared";
      return HRESULT_FROM_WIN32(ERROR_CANCELLED);
    }
  }
  // Firmware, USB mode and raw transfers: the host's configuration names fpctl.
  if (options.vendorAccess) s->host_->Configure({{"fpctl"}});
  // Each step runs only if the one before succeeded, so hr keeps the first failure.
  if (SUCCEEDED(hr)) hr = s->host_->Open(GUID_DEVINTERFACE_BIOMETRIC_READER, &s->handle_, {"fpctl", false});
  // The finger's times count from the moment the sensor is ready, not from attachment.
  if (SUCCEEDED(hr) && s->simulated_) s->simulated_->SetScript(options.script.Shifted(simulatedUsb->Now()));
  if (SUCCEEDED(hr) && s->simulatedA_) s->simulatedA_->SetScript(options.script.Shifted(simulatedUsb->Now()));
  if (FAILED(hr)) {
    // The text is copied now because returning destroys the host that holds it.
    error = s->host_->LastError() + VerboseCode(hr);
    return hr;
  }
  session = std::move(s);
  return S_OK;
}

// Sends the same request twice: a driver that puts 1000 in the first four bytes is asked again
// with a 1000-byte buffer. answer is written only on full success.
HRESULT QuerySized(host::umdf::DeviceHandle& handle, std::uint32_t controlCode, std::span<const std::uint8_t> input,
                   std::vector<std::uint8_t>& answer, std::string& error) {
  host::umdf::IoResult size = handle.Control(controlCode, input, sizeof(DWORD));
  if (FAILED(size.status) || size.information < sizeof(DWORD)) {
    error = "the size request failed (" + HexResult(size.status) + ")";
    // A successful status with fewer than four bytes becomes E_UNEXPECTED, so the caller does not
    // see success without an answer.
    return FAILED(size.status) ? size.status : E_UNEXPECTED;
  }
  DWORD needed = 0;
  std::memcpy(&needed, size.output.data(), sizeof needed);
  // The size field is part of the answer, so less than 4 cannot be right. The upper limit of
  // 67,108,864 bytes bounds the buffer that the driver's number can make us request.
  if (needed < sizeof(DWORD) || needed > (64u << 20)) {
    error = "the driver asked for an implausible " + std::to_string(needed) + "-byte answer";
    return E_UNEXPECTED;
  }
  host::umdf::IoResult full = handle.Control(controlCode, input, needed);
  if (FAILED(full.status)) {
    error = "the request failed (" + HexResult(full.status) + ")";
    return full.status;
  }
  // Fewer bytes than announced, say 996 of 1000, fail even though the driver reported success.
  if (full.information < needed) {
    error = "the driver answered " + std::to_string(full.information) + " of " + std::to_string(needed) + " bytes";
    return E_UNEXPECTED;
  }
  answer = std::move(full.output);
  return S_OK;
}

}  // namespace fpctl
