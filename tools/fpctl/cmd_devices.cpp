// fpctl devices: the fingerprint sensors attached over USB, the family the driver gives
// each, and for one this user cannot open, why and what fixes it.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "host/usb/libusb_device.h"
#include "host/usb/sensor_survey.h"
#include "tools/fpctl/cli.h"
#include "tools/fpctl/interrupt.h"
#include "tools/fpctl/json.h"
#include "tools/fpctl/support_device.h"

namespace {

// Surveys the USB bus once and prints the sensors found as a table or as JSON, then optionally
// keeps reporting arrivals and departures. SensorJson builds the object for one sensor and serves
// both the list and the event lines. RunDevices decides between text and JSON and passes that
// choice on to Watch, which runs until Ctrl-C. In Watch the events come in through a callback
// while the main flow merely waits for the interruption.
const char* kName = "devices";

// The mask keeps the result at four digits, which fits the buffer with its closing zero; 0x5B
// becomes "005b".
std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
  return text;
}

// The sensor value has the form that --sensor accepts, so it can be passed on unchanged. reason
// and fix are written even when empty, whereas detail appears only when there is one.
fpctl::JsonObject SensorJson(const host::usb::SensorListing& s) {
  fpctl::JsonObject j;
  j.text("sensor", "usb:" + s.Selector()).number("bus", s.bus).number("address", s.address).text("port", s.ports);
  j.text("vendor_id", Hex4(s.vendorId)).text("product_id", Hex4(s.productId));
  j.text("family", host::usb::FamilyName(s.family)).flag("usable", s.Usable());
  j.text("state", host::usb::StateName(s.state)).text("reason", s.reason).text("fix", s.fix);
  if (!s.detail.empty()) j.text("detail", s.detail);
  return j;
}

std::string ToJson(const std::vector<host::usb::SensorListing>& sensors) {
  fpctl::JsonArray list;
  for (const auto& s : sensors) list.raw(SensorJson(s).str());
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

// One line per sensor plugged in or out until Ctrl-C; a sensor plugged in is looked at to
// tell whether it can be used.
int Watch(bool json) {
  fpctl::InterruptGuard interruptible;
  std::mutex printing;
  auto onEvent = [&](const host::usb::UsbWatch::Event& e) {
    // Other USB devices raise events as well; those whose ids are not known sensors are dropped
    // here.
    if (host::usb::FindKnownSensor(e.vendorId, e.productId) == nullptr) return;
    // A device that has left can no longer be examined, so its listing is built from the numbers
    // in the event alone. For an arrival this is the fallback if the survey below does not find
    // it.
    host::usb::ProbedDevice gone;
    gone.bus = e.bus;
    gone.address = e.address;
    gone.vendorId = e.vendorId;
    gone.productId = e.productId;
    host::usb::SensorListing s = host::usb::Classify(gone, fpctl::SensorAccessHelp());
    if (e.arrived) {
      // An arrival event does not tell whether the sensor can be opened, so the bus is surveyed
      // again and the entry with the same bus and address is taken. The error text is dropped
      // because the listing made from the event still stands.
      host::usb::LibusbEnumerator enumerator;
      std::vector<host::usb::SensorListing> sensors;
      std::string ignored;
      host::usb::Survey(enumerator, fpctl::SensorAccessHelp(), sensors, ignored);
      for (const auto& found : sensors) {
        if (found.bus == e.bus && found.address == e.address) s = found;
      }
    }
    // Taken after the survey, so a slow look at the bus does not hold the lock, while the lines of
    // one event stay together.
    std::lock_guard lock(printing);
    if (json) {
      std::printf("%s\n", SensorJson(s).text("event", e.arrived ? "arrived" : "left").str().c_str());
    } else {
      std::printf("%s usb:%s %s:%s family %s%s\n", e.arrived ? "arrived" : "left   ", s.Selector().c_str(),
                  Hex4(s.vendorId).c_str(), Hex4(s.productId).c_str(), host::usb::FamilyName(s.family),
                  e.arrived ? (std::string(": ") + host::usb::StateName(s.state)).c_str() : "");
      if (e.arrived && !s.fix.empty()) std::printf("        fix: %s\n", fpctl::Printable(s.fix).c_str());
    }
    // Without this, a program reading the output through a pipe would see events only when the
    // buffer fills.
    std::fflush(stdout);
  };
  std::string error;
  auto watch = host::usb::UsbWatch::Start(onEvent, error);
  if (!watch) return fpctl::Failure(kName, error);
  std::fprintf(stderr, "watching for sensors (%s); Ctrl-C ends\n",
               watch->UsesHotplug() ? "hotplug events" : "looking every second");
  while (!fpctl::Interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Ends the watch while the mutex and the flag that the callback captured by reference still
  // exist.
  watch.reset();
  // The loop above ends only on an interruption, so this is the regular end of a watch.
  return fpctl::kExitCancelled;
}

int RunDevices(std::vector<std::string> argv) {
  fpctl::Args args(std::move(argv), {}, {"watch"}, {"json"});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  if (!args.positional().empty()) return fpctl::UsageError(kName, "unexpected argument '" + args.positional()[0] + "'");
  std::string error;
  const auto target = fpctl::JsonTarget(args);
  if (target && !fpctl::CheckOutputPath(*target, error)) return fpctl::UsageError(kName, "--json: " + error);

  host::usb::LibusbEnumerator enumerator;
  std::vector<host::usb::SensorListing> sensors;
  // An empty list is not a failure: it prints as "no sensors found", or as an empty array in JSON,
  // and the command still succeeds.
  if (!host::usb::Survey(enumerator, fpctl::SensorAccessHelp(), sensors, error)) return fpctl::Failure(kName, error);
  if (target) {
    if (!fpctl::WriteJson(*target, ToJson(sensors), error)) return fpctl::Failure(kName, error);
    // JSON on standard output replaces the text, and a watch then prints JSON events too. When the
    // JSON went into a file, the table below is still printed and a watch uses text lines.
    if (fpctl::JsonToStdout(target)) {
      std::fflush(stdout);
      return args.has("watch") ? Watch(true) : fpctl::kExitOk;
    }
  }
  PrintText(sensors);
  if (args.has("watch")) {
    // Watch may wait a long time before its first event, so the table is pushed out first.
    std::fflush(stdout);
    return Watch(false);
  }
  return fpctl::kExitOk;
}

const fpctl::Registration reg{
    {kName, "list the fingerprint sensors attached over USB and whether they can be used",
     "usage: fpctl devices [--watch] [--json[=FILE]]\n\n"
     "Lists the attached sensors of both families: the place to name with\n"
     "--sensor usb:BUS-ADDR, the USB ids, the family the driver treats it as, the\n"
     "physical port, and whether it can be used. For one that cannot (permission\n"
     "denied on its device node, claimed by another program or driver) it says why\n"
     "and what fixes it. Prints \"no sensors found\" when none is attached.\n\n"
     "  --watch          then one line per sensor plugged in or out, until Ctrl-C (from\n"
     "                   hotplug events where libusb has them, else looking every second)\n"
     "  --json[=FILE]    one JSON object (snake_case keys) instead of the text, or into FILE;\n"
     "                   with --watch and standard output, one object per event line\n",
     &RunDevices}};

}  // namespace
