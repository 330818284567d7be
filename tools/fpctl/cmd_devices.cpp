// fpctl devices: the fingerprint sensors attached over USB, the family the driver gives
// each, and for one this user cannot open, why and what fixes it.
#include <cstdio>
#include <string>
#include <vector>

#include "host/usb/libusb_device.h"
#include "host/usb/sensor_survey.h"
#include "tools/fpctl/cli.h"
#include "tools/fpctl/json.h"
#include "tools/fpctl/support_device.h"

namespace {

const char* kName = "devices";

std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
  return text;
}

std::string ToJson(const std::vector<host::usb::SensorListing>& sensors) {
  fpctl::JsonArray list;
  for (const auto& s : sensors) {
    fpctl::JsonObject j;
    j.text("sensor", "usb:" + s.Selector()).number("bus", s.bus).number("address", s.address).text("port", s.ports);
    j.text("vendor_id", Hex4(s.vendorId)).text("product_id", Hex4(s.productId));
    j.text("family", host::usb::FamilyName(s.family)).flag("usable", s.Usable());
    j.text("state", host::usb::StateName(s.state)).text("reason", s.reason).text("fix", s.fix);
    if (!s.detail.empty()) j.text("detail", s.detail);
    list.raw(j.str());
  }
  return fpctl::JsonObject().raw("sensors", list.str()).flag("hotplug", host::usb::LibusbHasHotplug()).str();
}

void PrintText(const std::vector<host::usb::SensorListing>& sensors) {
  if (sensors.empty()) {
    std::printf("no sensors found\n");
    return;
  }
  std::printf("%-10s %-10s %-7s %-8s %s\n", "SENSOR", "ID", "FAMILY", "PORT", "STATE");
  for (const auto& s : sensors) {
    std::printf("usb:%-6s %s:%s %-7s %-8s %s\n", s.Selector().c_str(), Hex4(s.vendorId).c_str(),
                Hex4(s.productId).c_str(), host::usb::FamilyName(s.family), fpctl::Printable(s.ports).c_str(),
                host::usb::StateName(s.state));
    if (!s.reason.empty()) std::printf("           %s\n", fpctl::Printable(s.reason).c_str());
    if (!s.fix.empty()) std::printf("           fix: %s\n", fpctl::Printable(s.fix).c_str());
    if (fpctl::Verbose() && !s.detail.empty()) std::printf("           (%s)\n", fpctl::Printable(s.detail).c_str());
  }
}

int RunDevices(std::vector<std::string> argv) {
  fpctl::Args args(std::move(argv), {}, {}, {"json"});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  if (!args.positional().empty()) return fpctl::UsageError(kName, "unexpected argument '" + args.positional()[0] + "'");
  std::string error;
  const auto target = fpctl::JsonTarget(args);
  if (target && !fpctl::CheckOutputPath(*target, error)) return fpctl::UsageError(kName, "--json: " + error);

  host::usb::LibusbEnumerator enumerator;
  std::vector<host::usb::SensorListing> sensors;
  if (!host::usb::Survey(enumerator, fpctl::SensorAccessHelp(), sensors, error)) return fpctl::Failure(kName, error);
  if (target) {
    if (!fpctl::WriteJson(*target, ToJson(sensors), error)) return fpctl::Failure(kName, error);
    if (fpctl::JsonToStdout(target)) return fpctl::kExitOk;
  }
  PrintText(sensors);
  return fpctl::kExitOk;
}

const fpctl::Registration reg{
    {kName, "list the fingerprint sensors attached over USB and whether they can be used",
     "usage: fpctl devices [--json[=FILE]]\n\n"
     "Lists the attached sensors of both families: the place to name with\n"
     "--sensor usb:BUS-ADDR, the USB ids, the family the driver treats it as, the\n"
     "physical port, and whether it can be used. For one that cannot (permission\n"
     "denied on its device node, claimed by another program or driver) it says why\n"
     "and what fixes it. Prints \"no sensors found\" when none is attached.\n\n"
     "  --json[=FILE]    one JSON object (snake_case keys) instead of the text, or into FILE\n",
     &RunDevices}};

}  // namespace
