#include "host/usb/sensor_survey.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace host::usb {

namespace {

std::string Padded3(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%03u", value);
  return text;
}

std::string NodePath(const ProbedDevice& d) {
  return "/dev/bus/usb/" + Padded3(d.bus) + "/" + Padded3(d.address);
}

bool ParseByte(std::string_view text, std::uint8_t& out) {
  if (text.empty() || text.size() > 3) return false;
  unsigned value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || p != text.data() + text.size() || value > 255) return false;
  out = static_cast<std::uint8_t>(value);
  return true;
}

void Explain(const ProbedDevice& d, const AccessHelp& help, SensorListing& s) {
  const ProbeStep step = d.open != ProbeStep::kOk ? d.open : d.kernelDriver.empty() ? d.claim : ProbeStep::kOk;
  switch (step) {
    case ProbeStep::kOk:
      if (d.open == ProbeStep::kOk && !d.kernelDriver.empty()) {
        s.state = SensorState::kKernelDriver;
        s.reason = "interface 0 is bound to the kernel driver '" + d.kernelDriver + "'";
        s.fix = "fpctl detaches it when it opens the sensor; to keep it away: echo " + d.ports +
                ":1.0 | sudo tee /sys/bus/usb/drivers/" + d.kernelDriver + "/unbind";
      }
      return;
    case ProbeStep::kAccessDenied:
      s.state = SensorState::kNoPermission;
      s.reason = "permission denied on " + NodePath(d);
      s.fix = "install the udev rules " + help.rulesFile + " (see README), add yourself to the group '" + help.group +
              "' (sudo usermod -aG " + help.group + " $USER), log in again and re-plug the sensor";
      return;
    case ProbeStep::kBusy:
      s.state = SensorState::kBusy;
      s.reason = "interface 0 is claimed by another program or driver";
      s.fix =
          "stop the program using it (a fingerprint service, another fpctl); 'fuser -v " + NodePath(d) + "' names it";
      return;
    case ProbeStep::kGone:
      s.state = SensorState::kGone;
      s.reason = "it was unplugged while being looked at";
      s.fix = "plug it in again";
      return;
    case ProbeStep::kFailed:
      s.state = SensorState::kFailed;
      s.reason = "it cannot be opened" + (d.detail.empty() ? std::string() : " (" + d.detail + ")");
      return;
  }
}

std::string Describe(const SensorListing& s) {
  return "usb:" + s.Selector() + " family " + FamilyName(s.family);
}

}  // namespace

const KnownSensor* FindKnownSensor(std::uint16_t vendorId, std::uint16_t productId) {
  for (const auto& k : kKnownSensors) {
    if (k.vendorId == vendorId && k.productId == productId) return &k;
  }
  return nullptr;
}

const char* FamilyName(SensorFamily family) {
  return family == SensorFamily::kB ? "B" : "A";
}

const char* StateName(SensorState state) {
  switch (state) {
    case SensorState::kReady:
      return "ready";
    case SensorState::kKernelDriver:
      return "ready (kernel driver bound)";
    case SensorState::kNoPermission:
      return "permission denied";
    case SensorState::kBusy:
      return "busy";
    case SensorState::kGone:
      return "unplugged";
    case SensorState::kFailed:
      return "cannot be opened";
  }
  return "unknown";
}

std::string SensorListing::Selector() const {
  return Padded3(bus) + "-" + Padded3(address);
}

SensorListing Classify(const ProbedDevice& device, const AccessHelp& help) {
  SensorListing s;
  s.bus = device.bus;
  s.address = device.address;
  s.ports = device.ports;
  s.vendorId = device.vendorId;
  s.productId = device.productId;
  // The driver's own rule: product 0461 is the packet sensor, every other one family A.
  s.family = device.productId == 0x0461 ? SensorFamily::kB : SensorFamily::kA;
  s.detail = device.detail;
  Explain(device, help, s);
  return s;
}

bool Survey(UsbEnumerator& enumerator, const AccessHelp& help, std::vector<SensorListing>& out, std::string& error,
            std::optional<std::pair<std::uint16_t, std::uint16_t>> extra) {
  auto wanted = [&](std::uint16_t vid, std::uint16_t pid) {
    return FindKnownSensor(vid, pid) != nullptr || (extra && extra->first == vid && extra->second == pid);
  };
  std::vector<ProbedDevice> probed;
  if (!enumerator.Probe(wanted, probed, error)) return false;
  out.clear();
  for (const auto& d : probed) {
    if (wanted(d.vendorId, d.productId)) out.push_back(Classify(d, help));
  }
  std::sort(out.begin(), out.end(), [](const SensorListing& a, const SensorListing& b) {
    return a.bus != b.bus ? a.bus < b.bus : a.address < b.address;
  });
  return true;
}

std::optional<SensorSelector> ParseSensorSelector(std::string_view text) {
  const auto dash = text.find('-');
  SensorSelector s;
  if (dash == std::string_view::npos || !ParseByte(text.substr(0, dash), s.bus) ||
      !ParseByte(text.substr(dash + 1), s.address)) {
    return std::nullopt;
  }
  return s;
}

Selection SelectSensor(const std::vector<SensorListing>& sensors, const std::optional<SensorSelector>& selector) {
  Selection result;
  std::string attached;
  for (const auto& s : sensors) attached += (attached.empty() ? "" : ", ") + Describe(s);
  const SensorListing* chosen = nullptr;
  if (selector) {
    for (const auto& s : sensors) {
      if (s.bus == selector->bus && s.address == selector->address) chosen = &s;
    }
    if (chosen == nullptr) {
      SensorListing named;
      named.bus = selector->bus;
      named.address = selector->address;
      result.error = "no sensor at usb:" + named.Selector() +
                     (attached.empty() ? std::string(" (none attached)") : " (attached: " + attached + ")");
      return result;
    }
  } else if (sensors.empty()) {
    result.error = "no sensor found";
    return result;
  } else if (sensors.size() > 1) {
    result.error =
        std::to_string(sensors.size()) + " sensors attached (" + attached + "): choose one with --sensor usb:BUS-ADDR";
    return result;
  } else {
    chosen = &sensors.front();
  }
  if (!chosen->Usable()) {
    result.error = "cannot use usb:" + chosen->Selector() + ": " + chosen->reason +
                   (chosen->fix.empty() ? std::string() : "; fix: " + chosen->fix);
    return result;
  }
  result.sensor = *chosen;
  return result;
}

}  // namespace host::usb
