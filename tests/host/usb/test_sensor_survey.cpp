// The survey of attached sensors against made-up buses: which devices count as sensors,
// the family each one gets, why one cannot be used and what fixes it, the choice of one
// sensor for --sensor usb[:BUS-ADDR], and the udev rules listing every known sensor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "host/usb/sensor_survey.h"

namespace host::usb {
namespace {

// Stands in for the USB bus: a test fills the list of devices and may switch access off. Probe
// applies the caller's filter just as a real one would, so the survey's choice of ids is tested
// too.
class FakeEnumerator final : public UsbEnumerator {
 public:
  std::vector<ProbedDevice> bus;
  bool available = true;
  bool Probe(const std::function<bool(std::uint16_t, std::uint16_t)>& wanted, std::vector<ProbedDevice>& out,
             std::string& error) override {
    if (!available) {
      error = "USB access is not available";
      return false;
    }
    // A real enumerator opens only the devices it is asked about.
    for (const auto& d : bus) {
      // Matches are appended and out is not cleared, so a caller that reuses its vector has to
      // empty it first.
      if (wanted(d.vendorId, d.productId)) out.push_back(d);
    }
    return true;
  }
};

// With the defaults the device opens, has no kernel driver and can be claimed, which makes it
// ready. A case names only the step that goes wrong.
ProbedDevice Device(std::uint8_t bus, std::uint8_t address, std::uint16_t pid, ProbeStep open = ProbeStep::kOk,
                    std::string kernelDriver = "", ProbeStep claim = ProbeStep::kOk) {
  ProbedDevice d;
  d.bus = bus;
  d.address = address;
  // Made up from the address to give a port between 1 and 8: bus 1, address 12 becomes "1-5".
  d.ports = std::to_string(bus) + "-" + std::to_string(address % 8 + 1);
  d.vendorId = 0x2F1A;
  d.productId = pid;
  d.open = open;
  d.kernelDriver = std::move(kernelDriver);
  d.claim = claim;
  return d;
}

TEST(SensorSurvey, ClassifiesEachDeviceByFamilyAndState) {
  struct Case {
    const char* name;
    ProbedDevice device;
    SensorFamily family;
    SensorState state;
    // Usable is not the same as ready: a sensor held by a kernel driver counts as usable although
    // it carries a reason and a fix.
    bool usable;
    const char* reasonHas;
    const char* fixHas;
  } cases[] = {
      {"family B ready", Device(1, 5, 0x0461), SensorFamily::kB, SensorState::kReady, true, "", ""},
      {"family A ready", Device(1, 6, 0x0460), SensorFamily::kA, SensorState::kReady, true, "", ""},
      {"no permission", Device(2, 3, 0x0461, ProbeStep::kAccessDenied), SensorFamily::kB, SensorState::kNoPermission,
       false, "/dev/bus/usb/002/003", "usermod -aG fpusers"},
      {"claimed by another program", Device(1, 7, 0x0460, ProbeStep::kOk, "", ProbeStep::kBusy), SensorFamily::kA,
       SensorState::kBusy, false, "claimed by another", "fuser -v /dev/bus/usb/001/007"},
      {"kernel driver bound", Device(1, 9, 0x0461, ProbeStep::kOk, "usbfp"), SensorFamily::kB,
       SensorState::kKernelDriver, true, "'usbfp'", "/sys/bus/usb/drivers/usbfp/unbind"},
      {"kernel driver bound, claim not tried", Device(1, 9, 0x0461, ProbeStep::kOk, "usbfp", ProbeStep::kBusy),
       SensorFamily::kB, SensorState::kKernelDriver, true, "'usbfp'", "detaches"},
      {"unplugged while probed", Device(1, 4, 0x0461, ProbeStep::kGone), SensorFamily::kB, SensorState::kGone, false,
       "unplugged", "plug it in"},
      {"other failure", Device(1, 4, 0x0460, ProbeStep::kFailed), SensorFamily::kA, SensorState::kFailed, false,
       "cannot be opened", ""},
      // The driver's own rule: every product other than 0461 is family A.
      {"unknown product", Device(1, 8, 0x0999), SensorFamily::kA, SensorState::kReady, true, "", ""},
  };
  AccessHelp help;
  // The group name has to turn up in the fix for a denied sensor, as "usermod -aG fpusers".
  help.group = "fpusers";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SensorListing s = Classify(c.device, help);
    EXPECT_EQ(s.family, c.family);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.Usable(), c.usable);
    // Only a fragment is compared, so the wording around it may change. Bus and address are padded
    // to three digits in the device path: bus 2, address 3 gives 002/003.
    EXPECT_NE(s.reason.find(c.reasonHas), std::string::npos) << s.reason;
    EXPECT_NE(s.fix.find(c.fixHas), std::string::npos) << s.fix;
    // A reason must be given for every state except ready, and a ready sensor must not have one.
    EXPECT_EQ(s.reason.empty(), c.state == SensorState::kReady);
  }
}

TEST(SensorSurvey, ListsOnlyKnownSensorsInBusOrder) {
  FakeEnumerator usb;
  // Has a known product id under a foreign vendor id, so matching on the product alone would list
  // it by mistake.
  ProbedDevice keyboard = Device(1, 2, 0x0461);
  keyboard.vendorId = 0x046D;
  // The reverse case, a known vendor with an unknown product. Classify would call it family A, yet
  // the survey must leave it out unless its ids are asked for.
  ProbedDevice other = Device(1, 3, 0x0999);
  // Deliberately out of order. The result must be sorted by bus and then by address, so 001-004
  // comes before 001-012 and 003-001 is last.
  usb.bus = {Device(3, 1, 0x0460), keyboard, Device(1, 12, 0x0461), other, Device(1, 4, 0x0460)};
  std::vector<SensorListing> sensors;
  std::string error;
  ASSERT_TRUE(Survey(usb, {}, sensors, error)) << error;
  std::vector<std::string> places;
  for (const auto& s : sensors) places.push_back(s.Selector());
  EXPECT_EQ(places, (std::vector<std::string>{"001-004", "001-012", "003-001"}));

  // Ids given with --device join the known ones.
  ASSERT_TRUE(Survey(usb, {}, sensors, error, std::make_pair<std::uint16_t, std::uint16_t>(0x2F1A, 0x0999)));
  // The three known sensors plus 0999 make four. The vector still held three entries from the
  // first call, so this also shows that Survey replaces its content instead of adding to it.
  EXPECT_EQ(sensors.size(), 4u);

  // A failing enumerator must make the survey fail with the enumerator's message, so that missing
  // access is not mistaken for an empty bus.
  usb.available = false;
  EXPECT_FALSE(Survey(usb, {}, sensors, error));
  EXPECT_NE(error.find("not available"), std::string::npos);
}

TEST(SensorSurvey, ParsesPlaces) {
  struct Case {
    const char* text;
    bool ok;
    // Leading zeros do not change the place, so "001-005" and "1-5" are equal. Four digits are
    // refused even when the value is small, as are signs, other separators and a bus above 255.
    int bus, address;
  } cases[] = {
      {"001-005", true, 1, 5}, {"1-5", true, 1, 5},     {"255-127", true, 255, 127}, {"256-1", false, 0, 0},
      {"1-", false, 0, 0},     {"-5", false, 0, 0},     {"1:5", false, 0, 0},        {"a-5", false, 0, 0},
      {"1-5-6", false, 0, 0},  {"0001-5", false, 0, 0}, {"", false, 0, 0},           {"+1-5", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto s = ParseSensorSelector(c.text);
    EXPECT_EQ(s.has_value(), c.ok) << c.text;
    // The check on s keeps a wrongly rejected text from being dereferenced; the expectation above
    // has already reported it.
    if (s && c.ok) {
      EXPECT_EQ(s->bus, c.bus) << c.text;
      EXPECT_EQ(s->address, c.address) << c.text;
    }
  }
}

TEST(SensorSurvey, ChoosesOneSensorOrSaysWhatToDo) {
  const AccessHelp help;
  const SensorListing b = Classify(Device(1, 5, 0x0461), help);
  const SensorListing a = Classify(Device(1, 7, 0x0460), help);
  // Known and attached but not usable, which lets the cases tell "not found" from "found but
  // locked".
  const SensorListing locked = Classify(Device(2, 3, 0x0461, ProbeStep::kAccessDenied), help);
  struct Case {
    const char* name;
    std::vector<SensorListing> sensors;
    // Without a selector there must be exactly one sensor to choose. With two attached the choice
    // is left to the user, and the error lists both places.
    std::optional<SensorSelector> selector;
    const char* chosen;  // nullptr: an error containing `errorHas`
    const char* errorHas;
  } cases[] = {
      {"none attached", {}, std::nullopt, nullptr, "no sensor found"},
      {"the only one", {b}, std::nullopt, "001-005", ""},
      {"several", {b, a}, std::nullopt, nullptr, "usb:001-005 family B, usb:001-007 family A"},
      {"named", {b, a}, SensorSelector{1, 7}, "001-007", ""},
      {"named but absent", {b, a}, SensorSelector{1, 9}, nullptr, "no sensor at usb:001-009 (attached: usb:001-005"},
      {"named, none attached", {}, SensorSelector{1, 9}, nullptr, "none attached"},
      {"the only one, locked", {locked}, std::nullopt, nullptr, "permission denied on /dev/bus/usb/002/003; fix:"},
      {"named and locked", {b, locked}, SensorSelector{2, 3}, nullptr, "cannot use usb:002-003"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Selection s = SelectSensor(c.sensors, c.selector);
    if (c.chosen != nullptr) {
      // Has to stop the test here, because the next line dereferences the sensor.
      ASSERT_TRUE(s.sensor.has_value()) << s.error;
      EXPECT_EQ(s.sensor->Selector(), c.chosen);
    } else {
      EXPECT_FALSE(s.sensor.has_value());
      EXPECT_NE(s.error.find(c.errorHas), std::string::npos) << s.error;
    }
  }
}

// The rules file the build configures must give every known sensor to the group.
TEST(SensorSurvey, UdevRulesCoverEveryKnownSensor) {
  std::ifstream file(std::string(std::getenv("FP_BINARY_DIR")) + "/udev/70-fingerprint-sensors.rules");
  if (!file) GTEST_SKIP() << "the udev rules are not configured in this build";
  std::stringstream text;
  text << file.rdbuf();
  const std::string rules = text.str();
  EXPECT_EQ(rules.find('@'), std::string::npos) << "an unreplaced configure variable";
  for (const auto& k : kKnownSensors) {
    char match[80];
    // The ids are written as four lower-case hex digits, so 0x2F1A is looked for as "2f1a". The
    // text is 47 characters long and fits the buffer.
    std::snprintf(match, sizeof match, "ATTR{idVendor}==\"%04x\", ATTR{idProduct}==\"%04x\"", k.vendorId, k.productId);
    const auto at = rules.find(match);
    // Without this stop, substr would throw for a position of npos.
    ASSERT_NE(at, std::string::npos) << match;
    // Takes the text from the match to the end of its line, so mode, group and tag must follow the
    // ids on that same line. On a last line without a newline the count is huge and substr cuts it
    // at the end of the text.
    const std::string line = rules.substr(at, rules.find('\n', at) - at);
    EXPECT_NE(line.find("MODE=\"0660\""), std::string::npos) << line;
    EXPECT_NE(line.find("GROUP=\""), std::string::npos) << line;
    EXPECT_NE(line.find("TAG+=\"uaccess\""), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace host::usb
