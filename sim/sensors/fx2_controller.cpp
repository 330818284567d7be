/*
 * Simulates the CPU, RAM and boot EEPROM of a USB controller as a state machine driven by control
 * requests. A firmware update passes through it in a fixed order: hold the CPU, download the
 * helper into RAM, release the CPU, lift the write protection, write the EEPROM, then enumerate
 * again so that the new image boots. Each step relies on the CPU state the one before it left
 * behind. One mutex guards all of this state, and scheduled faults can make a chosen step fail.
 */
#include "sim/sensors/fx2_controller.h"

#include <algorithm>
#include <cstdio>

namespace sim {

using host::usb::SetupPacket;
using host::usb::TransferResult;
using host::usb::UsbStatus;

namespace {

constexpr const char* kHelperRecords[] = {
#include "fx2_helper_slots.inc"
};

constexpr std::uint8_t kBootMarker = 0xC2;
constexpr std::size_t kBootHeader = 8;
constexpr std::uint16_t kLastRecordBit = 0x8000;
constexpr std::size_t kMaxBootRecord = 1023;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// Two hex digits, the high one first: "3A" gives 3 << 4 | 10 = 0x3A. `at` counts characters, so
// neighbouring bytes lie two apart.
std::uint8_t ByteAt(const char* text, std::size_t at) {
  return static_cast<std::uint8_t>(Hex(text[at]) << 4 | Hex(text[at + 1]));
}

const TransferResult kStall{UsbStatus::kStall, 0};

}  // namespace

const std::map<std::uint16_t, std::uint8_t>& Fx2Controller::HelperImage() {
  static const std::map<std::uint16_t, std::uint8_t> image = [] {
    std::map<std::uint16_t, std::uint8_t> bytes;
    // A record is hex text: byte count, 16-bit address, type, then data from character 8.
    // "02010000ABCD" puts 0xAB at 0x0100 and 0xCD at 0x0101. The first record whose type is not 0
    // ends the image.
    for (const char* r : kHelperRecords) {
      if (ByteAt(r, 6) != 0x00) break;
      const int count = ByteAt(r, 0);
      const int address = ByteAt(r, 2) << 8 | ByteAt(r, 4);
      for (int i = 0; i < count; ++i) bytes[static_cast<std::uint16_t>(address + i)] = ByteAt(r, 8 + 2 * i);
    }
    return bytes;
  }();
  return image;
}

std::uint16_t Fx2Controller::ReleaseOf(const std::string& version) {
  unsigned parts[3] = {0, 0, 0};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t end = at;
    while (end < version.size() && version[end] >= '0' && version[end] <= '9') ++end;
    // An empty part, as in "1." or "1..2", refuses the text. The two-digit limit also keeps stoul
    // from overflowing.
    if (end == at || end - at > 2) return 0;
    parts[i] = static_cast<unsigned>(std::stoul(version.substr(at, end - at)));
    if (end == version.size()) {
      if (parts[1] > 9 || parts[2] > 9) return 0;
      // One decimal digit per nibble, two for the first part: "12.0.4" becomes 0x1204.
      return static_cast<std::uint16_t>((parts[0] / 10) << 12 | (parts[0] % 10) << 8 | parts[1] << 4 | parts[2]);
    }
    if (version[end] != '.') return 0;
    at = end + 1;
  }
  return 0;  // more than three parts
}

std::vector<std::uint8_t> Fx2Controller::BootImage(std::uint16_t release, std::span<const std::uint8_t> code,
                                                   std::size_t padTo) {
  std::vector<std::uint8_t> image = {
      kBootMarker, 0x1A, 0x2F, 0x60, 0x04, static_cast<std::uint8_t>(release), static_cast<std::uint8_t>(release >> 8),
      0x00};
  // 2000 bytes of code become a record of 1023 bytes at address 0 and one of 977 at 0x03FF. Empty
  // code adds no load record, and the image still boots.
  for (std::size_t at = 0; at < code.size(); at += kMaxBootRecord) {
    const std::size_t n = std::min(kMaxBootRecord, code.size() - at);
    image.push_back(static_cast<std::uint8_t>(n >> 8));
    image.push_back(static_cast<std::uint8_t>(n));
    image.push_back(static_cast<std::uint8_t>(at >> 8));
    image.push_back(static_cast<std::uint8_t>(at));
    image.insert(image.end(), code.begin() + static_cast<long>(at), code.begin() + static_cast<long>(at + n));
  }
  for (std::uint8_t b : {0x80, 0x01, 0xE6, 0x00, 0x00}) image.push_back(b);
  if (image.size() < padTo) image.resize(padTo, 0xFF);
  return image;
}

Fx2Controller::Fx2Controller() : Fx2Controller(BootImage(0x0100, {})) {}

Fx2Controller::Fx2Controller(std::vector<std::uint8_t> eeprom) : eeprom_(std::move(eeprom)) {
  // The full size lets Boot read the header, and OnControl index modulo kEepromSize, without
  // further checks.
  eeprom_.resize(kEepromSize, 0xFF);
  Boot();
}

// Takes no lock: Reenumerate already holds the mutex, which is not recursive, and the constructor
// runs before the object is shared.
void Fx2Controller::Boot() {
  // Walks the loader records; an image that does not end properly inside the
  // EEPROM does not boot.
  cpu_ = Cpu::kNoFirmware;
  release_ = 0;
  if (eeprom_[0] != kBootMarker) return;
  std::size_t at = kBootHeader;
  while (at + 4 <= eeprom_.size()) {
    const std::uint16_t length = static_cast<std::uint16_t>(eeprom_[at] << 8 | eeprom_[at + 1]);
    const std::size_t address = static_cast<std::size_t>(eeprom_[at + 2] << 8 | eeprom_[at + 3]);
    // Blank EEPROM reads as length 0xFFFF, so bit 15 is set and n is 0x7FFF, which the end-record
    // check refuses. The proper 0x8001 gives n = 1.
    const std::size_t n = length & ~kLastRecordBit;
    if (length & kLastRecordBit) {
      // Only the CPU control write that starts the loaded code ends an image.
      if (n != 1 || address != kCpuControl || at + 5 > eeprom_.size() || eeprom_[at + 4] != 0x00) return;
      cpu_ = Cpu::kFirmware;
      release_ = static_cast<std::uint16_t>(eeprom_[5] | eeprom_[6] << 8);
      return;
    }
    if (n > kMaxBootRecord || address + n > kRamSize || at + 4 + n > eeprom_.size()) return;
    at += 4 + n;
  }
}

void Fx2Controller::Reenumerate() {
  std::lock_guard lock(mutex_);
  // The RAM counters stay as they are until the next hold, so a download can still be examined
  // after the reboot.
  ram_.clear();
  writable_ = false;
  if (Faulted(Step::kBoot)) {
    cpu_ = Cpu::kNoFirmware;
    release_ = 0;
    return;
  }
  Boot();
}

void Fx2Controller::FailAt(Step step, int occurrence) {
  std::lock_guard lock(mutex_);
  // Stored as an absolute request number: after three requests of this step, occurrence 0 stores
  // 3, which is the fourth request counted from 0.
  faults_[step].push_back(seen_[step] + occurrence);
}

void Fx2Controller::ClearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// Counts the request even when it does not fail, so call it once per request and with the mutex
// held. The count only grows, so a stored number can match just once.
bool Fx2Controller::Faulted(Step step) {
  const int n = seen_[step]++;
  auto& pending = faults_[step];
  return std::find(pending.begin(), pending.end(), n) != pending.end();
}

std::optional<TransferResult> Fx2Controller::OnControl(const SetupPacket& setup, std::span<std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  const bool vendorOut = setup.requestType == 0x40;
  const std::size_t n = std::min<std::size_t>(setup.length, data.size());

  if (vendorOut && setup.request == kReqLoad) {  // answered by the controller's core at all times
    if (setup.value == kCpuControl) {
      if (n < 1) return kStall;
      const bool hold = (data[0] & 0x01) != 0;
      if (Faulted(hold ? Step::kHold : Step::kRelease)) return kStall;
      if (hold) {
        cpu_ = Cpu::kHeld;
        ram_.clear();
        // Holding again, even while already held, starts a fresh download with nothing carried
        // over.
        ramRecords_ = ramMismatches_ = 0;
      } else if (cpu_ == Cpu::kHeld) {
        const auto& helper = HelperImage();
        // Without mismatches every written address belongs to the helper, so equal sizes mean that
        // no helper byte is missing. Writing the same bytes twice does no harm, since ram_ keeps
        // one entry per address.
        const bool exact = ramMismatches_ == 0 && ram_.size() == helper.size();
        cpu_ = exact ? Cpu::kHelper : Cpu::kGarbage;
        // The helper's first act: the EEPROM's write protection on.
        writable_ = false;
      }
      return TransferResult{UsbStatus::kOk, n};
    }
    // RAM is written only while the CPU is held.
    if (cpu_ != Cpu::kHeld || setup.value + n > kRamSize) return kStall;
    // Asked after the state and range checks, so a write refused by those does not use up a
    // scheduled fault.
    if (Faulted(Step::kRamWrite)) return kStall;
    ++ramRecords_;
    const auto& helper = HelperImage();
    for (std::size_t i = 0; i < n; ++i) {
      const auto address = static_cast<std::uint16_t>(setup.value + i);
      const auto it = helper.find(address);
      if (it == helper.end() || it->second != data[i]) ++ramMismatches_;
      ram_[address] = data[i];
    }
    return TransferResult{UsbStatus::kOk, n};
  }

  // Must come before the helper's branch, which stalls everything except the EEPROM request. A
  // first data byte of 0x01 lifts the protection; any other value, or no data, sets it.
  if (vendorOut && setup.request == kReqWriteProtect && (cpu_ == Cpu::kHelper || cpu_ == Cpu::kFirmware)) {
    if (Faulted(Step::kWriteProtect)) return kStall;
    writable_ = n >= 1 && data[0] == 0x01;
    return TransferResult{UsbStatus::kOk, n};
  }
  if (cpu_ == Cpu::kHelper) {
    if (setup.request != kReqEeprom) return kStall;  // the helper knows nothing else
    if (Faulted(Step::kEepromWrite)) return kStall;
    for (std::size_t i = 0; i < n; ++i) {
      // Addresses wrap at the end of the EEPROM: a transfer of two bytes at 0xFFFF touches 0xFFFF
      // and then 0.
      std::uint8_t& cell = eeprom_[(setup.value + i) % kEepromSize];
      if (setup.IsIn()) {
        data[i] = cell;
      } else if (writable_) {
        cell = data[i];
      }
    }
    // Counts acknowledged write requests, including those dropped because of the write protection.
    if (!setup.IsIn()) ++eepromWrites_;
    return TransferResult{UsbStatus::kOk, n};
  }
  if (cpu_ != Cpu::kFirmware) return kStall;  // nothing but the core answers
  return std::nullopt;
}

Fx2Controller::Cpu Fx2Controller::cpu() const {
  std::lock_guard lock(mutex_);
  return cpu_;
}

std::string Fx2Controller::VersionText() const {
  std::lock_guard lock(mutex_);
  if (cpu_ != Cpu::kFirmware) return {};
  // The release is binary-coded decimal, as USB device releases are:
  // 0x0131 is 1.3.1.
  char text[16];
  // Hex formatting prints the decimal digits unchanged: 0x1204 gives "12.0.4".
  std::snprintf(text, sizeof text, "%X.%X.%X", (release_ >> 8) & 0xFF, (release_ >> 4) & 0xF, release_ & 0xF);
  return text;
}

std::uint16_t Fx2Controller::DeviceRelease() const {
  std::lock_guard lock(mutex_);
  return release_;
}

std::vector<std::uint8_t> Fx2Controller::Eeprom() const {
  std::lock_guard lock(mutex_);
  return eeprom_;
}

int Fx2Controller::RamRecords() const {
  std::lock_guard lock(mutex_);
  return ramRecords_;
}

int Fx2Controller::RamMismatches() const {
  std::lock_guard lock(mutex_);
  return ramMismatches_;
}

int Fx2Controller::EepromWrites() const {
  std::lock_guard lock(mutex_);
  return eepromWrites_;
}

}  // namespace sim
