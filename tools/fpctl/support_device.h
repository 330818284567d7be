// Helpers of the commands that talk to a sensor through the sensor driver: the
// driver module next to the fpctl binary, the sensor choice (the simulated family B
// sensor or a real one over libusb), a framework host running the driver on it, and
// WBDI requests with size negotiation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/umdf/umdf_host.h"
#include "host/usb/sensor_survey.h"
#include "host/usb/simulated_device.h"
#include "host/usb/usb_recording.h"
#include "sim/sensors/family_a_sensor.h"
#include "sim/sensors/family_b_sensor.h"
#include "tools/fpctl/cli.h"

namespace fpctl {

struct SensorOptions {
  std::string kind = "sim-b";                            // "sim-a", "sim-b", "usb" or "replay"
  std::optional<host::usb::SensorSelector> usbSelector;  // usb:BUS-ADDR
  std::string replayPath;                                // replay:FILE
  std::string recordPath;                                // --record FILE
  sim::FingerScript script;                              // the simulated sensor's finger, times from when it is ready
  std::uint64_t seed = 1;                                // the simulated sensor's set of generated fingers
  std::optional<std::uint16_t> vendorId;
  std::optional<std::uint16_t> productId;
  std::string driverPath;        // empty: found as plugin_path.h says
  sim::Millis captureTime{400};  // the simulated sensor's auto-capture time
  bool vendorAccess = false;     // the host lets fpctl send vendor-range requests
  std::string simBootEeprom;     // sim-a: its boot EEPROM kept in this file between runs
};

// Value options the sensor choice adds to a command's own.
extern const std::vector<std::string> kSensorOptions;  // sensor, script, seed, device, driver, record
extern const char* const kSensorHelp;
// Reads the sensor options; false with a message for bad values.
bool ReadSensorOptions(Args& args, SensorOptions& out, std::string& error);

// The group and rules file the fixes of an unusable sensor name (the group is chosen when
// the build is configured, FP_UDEV_GROUP).
host::usb::AccessHelp SensorAccessHelp();

// The framework host running the sensor driver on one sensor, its hardware prepared
// and its biometric interface open. Destroying it releases and removes the device.
class DeviceSession {
 public:
  ~DeviceSession();
  host::umdf::UmdfHost& Host() { return *host_; }
  host::umdf::DeviceHandle& Handle() { return *handle_; }
  // The simulated sensor (null for a real one), to script or inspect it.
  const std::shared_ptr<sim::FamilyBSensor>& SimulatedSensor() const { return simulated_; }
  const std::shared_ptr<sim::FamilyASensor>& SimulatedFamilyA() const { return simulatedA_; }
  bool Simulated() const { return simulated_ != nullptr || simulatedA_ != nullptr; }
  // Time on the simulated sensor's clock (0 for a real one).
  sim::Millis SimulatedNow() const { return simulatedUsb_ ? simulatedUsb_->Now() : sim::Millis(0); }
  const std::string& Location() const { return location_; }
  // The simulated family A sensor is unplugged and plugged in again: its
  // controller boots what its EEPROM holds now, and the driver prepares the new
  // device (about 3 seconds).
  HRESULT Replug(std::string& error);
  // Ends a --record file; false with the reason when it could not be written whole.
  bool FinishRecording(std::string& error);
  // Where a replayed driver left its recording ("" while it follows it).
  std::string ReplayDivergence() const { return replay_ ? replay_->Divergence() : std::string(); }

 private:
  friend HRESULT OpenDevice(const SensorOptions&, std::unique_ptr<DeviceSession>&, std::string&);
  std::unique_ptr<host::umdf::UmdfHost> host_;
  std::shared_ptr<host::umdf::DeviceNode> node_;
  std::unique_ptr<host::umdf::DeviceHandle> handle_;
  std::shared_ptr<sim::FamilyBSensor> simulated_;
  std::shared_ptr<sim::FamilyASensor> simulatedA_;
  std::shared_ptr<host::usb::SimulatedUsbDevice> simulatedUsb_;
  std::shared_ptr<host::usb::RecordingUsbDevice> recording_;
  std::shared_ptr<host::usb::ReplayUsbDevice> replay_;
  std::string location_;
  std::string simBootEeprom_;
};

// Finds the sensor, loads the driver, adds the device and prepares its hardware (the
// driver waits about 3 seconds there), then opens the biometric interface. An absent
// real sensor fails with the message "no sensor found"; several without usb:BUS-ADDR, or
// one this user cannot open, fail with what to do.
HRESULT OpenDevice(const SensorOptions& options, std::unique_ptr<DeviceSession>& session, std::string& error);

// A WBDI request whose answer starts with its PayloadSize: asked first with a 4-byte
// buffer for the size, then with a buffer of that size.
HRESULT QuerySized(host::umdf::DeviceHandle& handle, std::uint32_t controlCode, std::span<const std::uint8_t> input,
                   std::vector<std::uint8_t>& answer, std::string& error);

}  // namespace fpctl
