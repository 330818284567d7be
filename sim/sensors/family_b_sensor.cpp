/*
 * Plays the device's end of a fingerprint reader's USB protocol. OnOut receives each write and
 * passes firmware data to HandleFirmwareData and other packets of at least head size to
 * HandleCommand. That gathers the matching faults, has Execute change the state, then queues the
 * echo and, after a good image read, the pixels. No clock runs here: time arrives as the `now` of
 * a call, and UpdateCapture works out from the finger script what happened since. OnOut and
 * OnControl take the mutex and the private helpers run with it held, so a helper must not lock it
 * again.
 */
#include "sim/sensors/family_b_sensor.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <cstring>

#include "platform/byte_order.h"

namespace sim {

using host::usb::InterfaceInfo;
using host::usb::ModelOutput;
using host::usb::SetupPacket;
using host::usb::TransferResult;
using host::usb::UsbStatus;

namespace {

// One byte per pixel.
constexpr std::size_t kImageBytes = static_cast<std::size_t>(kImageWidth) * kImageHeight;
constexpr std::int8_t kStatusBadFirmware = -18;
constexpr std::uint8_t kFirmwarePacketType = 6;

// Reply layout of the device-information command, offsets from the echo's data area.
constexpr std::size_t kInfoNameAt = 0, kInfoNameLen = 16;
// Bytes 16 to 31, between name and version, are never written and stay zero.
constexpr std::size_t kInfoVersionAt = 32, kInfoVersionLen = 8;
constexpr std::size_t kInfoExtraAt = 40, kInfoExtraLen = 8;
constexpr std::size_t kSerialLen = 32;

// Only ever grows the reply, so fields can be written in any order. Text longer than the field is
// cut; shorter text leaves zeros behind it, and text that fills the field has no terminator.
void PutText(std::vector<std::uint8_t>& reply, std::size_t at, std::size_t len, const std::string& text) {
  if (reply.size() < at + len) reply.resize(at + len, 0);
  std::memcpy(reply.data() + at, text.data(), std::min(len, text.size()));
}

}  // namespace

// Skip stays 0, so the very next start commands are the ones refused. A negative `times` refuses
// every one, because HandleCommand reads a negative count as unlimited.
FaultRule NotReady(int times) {
  FaultRule r;
  r.kind = FaultKind::kStatus;
  r.command = Command::kStartCapture;
  r.count = times;
  r.value = kStatusNotReady;
  return r;
}

// Bitwise, high bit first, polynomial 0x1021, starting from 0, with no final xor. The single byte
// 0x01 enters as 0x0100, reaches 0x8000 after seven shifts, and the eighth shifts that bit out and
// leaves 0x1021.
std::uint16_t FirmwareCrc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : bytes) {
    crc ^= static_cast<std::uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

// The faults that hit one command.
struct FamilyBSensor::ActiveFaults {
  // When set, this status is answered and Execute is not called, so the sensor's state stays as it
  // was.
  std::optional<std::int8_t> status;
  std::optional<int> wrongEcho;
  bool stale = false;
  bool noReply = false;
  bool vanish = false;
  int vanishAfterPackets = 0;
  Millis late{0};
  std::optional<std::pair<int, int>> shortPacket;  // packet, payload bytes
  std::optional<int> earlyLast;
  // Image packet numbers here and in shortPacket and earlyLast count from 0.
  std::optional<int> dropped;
  int extra = 0;
  bool blank = false;
};

FamilyBSensor::FamilyBSensor(FingerScript script, FamilyBOptions options)
    : script_(std::move(script)), options_(std::move(options)) {
  // ImageOf calls this function without checking it, so an empty one has to be replaced here.
  if (!options_.images) options_.images = GeneratedFingerprints(1);
  // The option is only the starting value; the live type changes at a reboot.
  usbType_ = options_.usbType;
}

// faults_ and faultSeen_ run in parallel by index and must grow and shrink together. The new
// counter starts at 0, so `skip` counts from the commands that follow this call.
void FamilyBSensor::AddFault(const FaultRule& rule) {
  std::lock_guard lock(mutex_);
  faults_.push_back(rule);
  faultSeen_.push_back(0);
}

void FamilyBSensor::ClearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  faultSeen_.clear();
}

// A capture that is still armed is judged by the new script from its arming time on, because
// UpdateCapture looks back over that whole span.
void FamilyBSensor::SetScript(FingerScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<FamilyBSensor::Exchange> FamilyBSensor::History() const {
  std::lock_guard lock(mutex_);
  return history_;
}

// Counts lost commands too. For kUnknown the result includes reboots, which OnControl records
// under that value.
int FamilyBSensor::CountOf(Command command) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(
      std::count_if(history_.begin(), history_.end(), [&](const Exchange& e) { return e.command == command; }));
}

// Gives the state as the last command left it. A finger may have rested long enough already and
// this still says kArmed, until a stop, read or capture-state command runs UpdateCapture.
FamilyBSensor::CaptureState FamilyBSensor::State() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::uint8_t FamilyBSensor::UsbType() const {
  std::lock_guard lock(mutex_);
  return usbType_;
}

int FamilyBSensor::Reboots() const {
  std::lock_guard lock(mutex_);
  return reboots_;
}

std::optional<FingerState> FamilyBSensor::CapturedTouch() const {
  std::lock_guard lock(mutex_);
  return captured_;
}

std::vector<std::uint8_t> FamilyBSensor::LastImageSent() const {
  std::lock_guard lock(mutex_);
  return lastImage_;
}

std::vector<std::uint8_t> FamilyBSensor::ReceivedFirmware() const {
  std::lock_guard lock(mutex_);
  return fwReceived_;
}

std::string FamilyBSensor::Version() const {
  std::lock_guard lock(mutex_);
  return options_.version;
}

int FamilyBSensor::Updates() const {
  std::lock_guard lock(mutex_);
  return updates_;
}

// Scans for entry signatures byte by byte instead of locating the directory through its end
// record. The first name that begins with the prefix wins: "vWork_2.15.7" yields "2.15.7". A name
// with a folder in front does not match.
std::string AnnouncedVersion(std::span<const std::uint8_t> package) {
  // The archive's central directory: entries "PK\1\2" with the name length at
  // offset 28 and the name at offset 46.
  static constexpr std::string_view kPrefix = "vWork_";
  constexpr std::size_t kNameLengthAt = 28, kNameAt = 46, kMaxVersion = 8;
  // Requiring a whole 46-byte entry head keeps the signature and length reads below inside the
  // package.
  for (std::size_t at = 0; at + kNameAt <= package.size(); ++at) {
    if (package[at] != 'P' || package[at + 1] != 'K' || package[at + 2] != 1 || package[at + 3] != 2) continue;
    // Little-endian: the shift binds tighter than the or, so the second byte is the high one.
    const std::size_t length = package[at + kNameLengthAt] | package[at + kNameLengthAt + 1] << 8;
    if (at + kNameAt + length > package.size()) break;
    const std::string_view name(reinterpret_cast<const char*>(package.data() + at + kNameAt), length);
    // Cut to eight characters, the width of the version field in the device-information reply.
    if (name.substr(0, kPrefix.size()) == kPrefix) return std::string(name.substr(kPrefix.size(), kMaxVersion));
  }
  return {};
}

host::usb::DeviceDescriptor FamilyBSensor::Descriptor() const {
  host::usb::DeviceDescriptor d;
  d.idVendor = options_.vendorId;
  d.idProduct = options_.productId;
  d.bcdDevice = 0x0100;
  return d;
}

std::vector<InterfaceInfo> FamilyBSensor::Interfaces() const {
  InterfaceInfo itf;
  itf.number = 0;
  itf.endpoints = {
      {kInterruptInEndpoint, host::usb::EndpointType::kInterrupt, kPacketSize, 1},
      {kInterruptOutEndpoint, host::usb::EndpointType::kInterrupt, kPacketSize, 1},
  };
  return {itf};
}

TransferResult FamilyBSensor::OnControl(const SetupPacket& setup, std::span<std::uint8_t> data,
                                        host::usb::SimMillis now, ModelOutput& out) {
  (void)data;
  // The reboot request with value 1 is the only control request answered; the rest stall.
  if (setup.requestType != 0x00 || setup.request != kRebootRequest || setup.value != 1) {
    return {UsbStatus::kStall, 0};
  }
  std::lock_guard lock(mutex_);
  // The sensor restarts: queued replies, capture and a firmware transfer are gone.
  out.flushIn = true;
  state_ = CaptureState::kIdle;
  captured_.reset();
  // With no remembered echo, a stale-reply fault on the next command falls back to a made-up one.
  lastEcho_.reset();
  fwUpdating_ = false;
  // A type accepted by kSetUsbType takes effect only here. Faults, script and history survive the
  // restart.
  if (pendingUsbType_) usbType_ = *pendingUsbType_;
  pendingUsbType_.reset();
  ++reboots_;
  history_.push_back({now, Command::kUnknown, 0, 0, true});
  return {UsbStatus::kOk, setup.length};
}

TransferResult FamilyBSensor::OnOut(std::uint8_t endpoint, std::span<const std::uint8_t> data, host::usb::SimMillis now,
                                    ModelOutput& out) {
  // A packet shorter than a head is accepted by the code below and ignored; only a wrong endpoint
  // or a refused firmware packet stalls.
  if (endpoint != kInterruptOutEndpoint) return {UsbStatus::kStall, 0};
  std::lock_guard lock(mutex_);
  if (data.size() >= kPacketHeadSize) {
    if (data[0] == kFirmwareDataMarker && data[1] == kFirmwarePacketType) {
      if (!HandleFirmwareData(data)) return {UsbStatus::kStall, 0};
    } else {
      HandleCommand(ReadHead(data), data, now, out);
    }
  }
  return {UsbStatus::kOk, data.size()};
}

// Faults are settled before the command runs, since some of them prevent it from running at all.
// Rules of different kinds combine on one command; of two rules of the same kind, the later one
// wins.
void FamilyBSensor::HandleCommand(const CommandHead& head, std::span<const std::uint8_t> packet, Millis now,
                                  ModelOutput& out) {
  Command command = Identify(head.pacType, head.s1, head.s2);
  ActiveFaults f;
  for (std::size_t i = 0; i < faults_.size(); ++i) {
    const FaultRule& r = faults_[i];
    if (r.command != Command::kUnknown && r.command != command) continue;
    // Counts matching commands only, including those that pass untouched. With skip 1 and count 2,
    // seen = 0 passes, 1 and 2 are hit, and 3 onwards pass again.
    int seen = faultSeen_[i]++;
    if (seen < r.skip || (r.count >= 0 && seen >= r.skip + r.count)) continue;
    switch (r.kind) {
      case FaultKind::kStatus:
        f.status = static_cast<std::int8_t>(r.value);
        break;
      case FaultKind::kWrongEcho:
        f.wrongEcho = r.value;
        break;
      case FaultKind::kStaleReply:
        f.stale = true;
        break;
      case FaultKind::kNoReply:
        f.noReply = true;
        break;
      case FaultKind::kLateReply:
        f.late = Millis(r.value);
        break;
      case FaultKind::kVanish:
        f.vanish = true;
        f.vanishAfterPackets = r.value;
        break;
      case FaultKind::kShortImagePacket:
        f.shortPacket = {r.packet, r.value};
        break;
      case FaultKind::kEarlyLastPacket:
        f.earlyLast = r.packet;
        break;
      case FaultKind::kDroppedImagePacket:
        f.dropped = r.packet;
        break;
      case FaultKind::kExtraImagePackets:
        f.extra = r.value;
        break;
      case FaultKind::kBlankImage:
        f.blank = true;
        break;
      case FaultKind::kFirmwarePacketLost:
      case FaultKind::kFirmwarePacketStall:
        break;  // data packets, not commands
    }
  }
  // The command is dropped before Execute, so it has no effect. A vanish on an image read goes on
  // instead, because there the device disappears partway through the data, which QueueImage
  // arranges.
  if ((f.vanish && command != Command::kReadImage) || f.noReply) {
    out.vanish = f.vanish;
    history_.push_back({now, command, head.s2, 0, false});
    return;
  }
  std::vector<std::uint8_t> reply;
  std::int8_t status = f.status ? *f.status : Execute(command, head, packet, now, reply);
  history_.push_back({now, command, head.s2, status, true});

  Packet echo = MakeEcho(head, status, reply);
  // Flipping the lowest bit guarantees a value that differs from the one sent, whatever it was.
  if (f.wrongEcho) {
    if (*f.wrongEcho == 0) echo[1] &= static_cast<std::uint8_t>(~kEchoBit);
    if (*f.wrongEcho == 1) echo[2] ^= 0x01;
    if (*f.wrongEcho == 2) echo[4] ^= 0x01;
  }
  Millis visibleAt = now + f.late;
  // Runs before lastEcho_ is replaced below, so what is replayed belongs to an earlier command. If
  // there is none, an echo for a touch query stands in.
  if (f.stale) {
    // An answer an earlier, abandoned exchange left behind.
    Packet old = lastEcho_ ? *lastEcho_ : MakeEcho(ReadHead(MakeCommand(Command::kGetTouch)), 0);
    out.Queue(kInterruptInEndpoint, {old.begin(), old.end()});
  }
  out.Queue(kInterruptInEndpoint, {echo.begin(), echo.end()}, visibleAt);
  // Stored after any corruption, so a later stale reply repeats exactly the bytes that were
  // queued.
  lastEcho_ = echo;
  if (command == Command::kReadImage && status == kStatusOk) QueueImage(f, visibleAt, out);
}

std::int8_t FamilyBSensor::Execute(Command command, const CommandHead& head, std::span<const std::uint8_t> packet,
                                   Millis now, std::vector<std::uint8_t>& reply) {
  switch (command) {
    case Command::kStartCapture:
      // A second start while armed begins the hold time afresh.
      state_ = CaptureState::kArmed;
      armedAt_ = now;
      captured_.reset();
      return kStatusOk;
    case Command::kStopCapture:
      // Settles the capture before disarming. Armed at 1000 with the finger already on and a hold
      // of 400, the image is taken at 1400: a stop at 1500 keeps it, a stop at 1300 leaves the
      // sensor idle.
      UpdateCapture(now);
      if (state_ == CaptureState::kArmed) state_ = CaptureState::kIdle;
      return kStatusOk;
    case Command::kReadImage:
      UpdateCapture(now);
      // Reading does not use up the image; it can be read again until a start or a reboot drops
      // it.
      return captured_ ? kStatusOk : kStatusNoImage;
    case Command::kGetTouch:
      // Taken straight from the script, whether or not a capture is armed.
      reply.assign(1, script_.At(now).present ? options_.touchValue : 0);
      return kStatusOk;
    case Command::kGetCaptureState:
      UpdateCapture(now);
      reply.assign(1, captured_ ? 1 : 0);
      return kStatusOk;
    case Command::kDevInfo:
      PutText(reply, kInfoNameAt, kInfoNameLen, options_.name);
      PutText(reply, kInfoVersionAt, kInfoVersionLen, options_.version);
      PutText(reply, kInfoExtraAt, kInfoExtraLen, options_.extra);
      return kStatusOk;
    case Command::kProductSerial:
      PutText(reply, 0, kSerialLen, options_.serial);
      return kStatusOk;
    case Command::kGetUsbType:
      reply.assign(1, usbType_);
      return kStatusOk;
    case Command::kSetUsbType: {
      std::uint16_t mode = head.s2;
      if (mode < 1 || mode > 5) return kStatusBadParameter;
      if (mode == usbType_) return kStatusOk;
      // Only noted; GetUsbType keeps reporting the old type until the reboot.
      pendingUsbType_ = static_cast<std::uint8_t>(mode);
      return kStatusRebootNeeded;
    }
    case Command::kGetFwProtocol:
      reply = {options_.fwProtocolMajor, options_.fwProtocolMinor};
      return kStatusOk;
    case Command::kFwStart:
      fwUpdating_ = true;
      // Drops whatever an unfinished transfer left. fwReceived_ is kept, so the last completed
      // update stays readable.
      fwBytes_.clear();
      fwSize_ = 0;
      fwCrc_ = 0;
      fwPackets_ = 0;
      fwDamaged_ = false;
      return kStatusOk;
    case Command::kFwHeader: {
      if (!fwUpdating_) return kStatusBadParameter;
      // Behind the packet head come four bytes of size and then two of CRC; the protocol's major
      // version decides their byte order.
      const std::uint8_t* h = packet.data() + kPacketHeadSize;
      if (options_.fwProtocolMajor == 0) {  // v1.0: little-endian
        fwSize_ = platform::LoadLe32(h);
        fwCrc_ = platform::LoadLe16(h + 4);
      } else {
        fwSize_ = platform::LoadBe32(h);
        fwCrc_ = platform::LoadBe16(h + 4);
      }
      return kStatusOk;
    }
    case Command::kFwEnd: {
      // The sensor takes the image only when all of it arrived intact.
      bool good = fwUpdating_ && !fwDamaged_ && fwBytes_.size() == fwSize_ && FirmwareCrc16(fwBytes_) == fwCrc_;
      // Cleared on failure as well, so another attempt has to begin with kFwStart.
      fwUpdating_ = false;
      if (!good) return kStatusBadFirmware;
      fwReceived_ = fwBytes_;
      ++updates_;
      const std::string announced = AnnouncedVersion(fwReceived_);
      // A package that names no version leaves the reported one as it was.
      if (!announced.empty()) options_.version = announced;
      return kStatusOk;
    }
    case Command::kUnknown:
      break;
  }
  return kStatusUnknownCommand;
}

// Matches on kind and packet number alone. Skip and count play no part, so the rule hits that
// packet in every transfer until ClearFaults.
bool FamilyBSensor::FirmwarePacketFault(FaultKind kind, int packet) {
  return std::any_of(faults_.begin(), faults_.end(),
                     [&](const FaultRule& r) { return r.kind == kind && r.packet == packet; });
}

bool FamilyBSensor::HandleFirmwareData(std::span<const std::uint8_t> packet) {
  // Counts writes, not the index inside the packet, and a stalled write uses up a number. With a
  // stall on number 3, the host's resend arrives as number 4 and gets through.
  const int number = fwPackets_++;
  if (FirmwarePacketFault(FaultKind::kFirmwarePacketStall, number)) return false;
  // The host sees a successful write, but fwBytes_ does not grow, so the gap shows at the next
  // packet or in the size check at kFwEnd.
  if (FirmwarePacketFault(FaultKind::kFirmwarePacketLost, number)) return true;
  if (!fwUpdating_ || packet.size() < kPacketHeadSize) return true;
  DataPacketHead head = ReadDataHead(packet);
  // Holds because every packet before the last is full. With 506-byte payloads, index 2 belongs at
  // offset 1012.
  std::size_t expectedAt = static_cast<std::size_t>(head.index) * kPacketDataSize;
  std::size_t left = fwSize_ > fwBytes_.size() ? fwSize_ - fwBytes_.size() : 0;
  // Out of order, or more than the header announced: the image is spoilt.
  if (expectedAt != fwBytes_.size() || left == 0) {
    fwDamaged_ = true;
    return true;
  }
  // Limiting by `left` drops the padding of the last packet: for 1200 bytes the payloads taken are
  // 506, 506 and 188.
  std::size_t n = std::min({left, kPacketDataSize, packet.size() - kPacketHeadSize});
  fwBytes_.insert(fwBytes_.end(), packet.begin() + kPacketHeadSize,
                  packet.begin() + static_cast<std::ptrdiff_t>(kPacketHeadSize + n));
  // The last packet must say so exactly when the announced size is reached.
  if (head.last != (fwBytes_.size() == fwSize_)) fwDamaged_ = true;
  return true;
}

// Replays the past, so the result depends on the script and the times, not on how often the host
// asks.
void FamilyBSensor::UpdateCapture(Millis now) {
  if (state_ != CaptureState::kArmed) return;
  // The sensor takes the image once a finger has rested captureTime since arming;
  // walk the script's stretches between arming and now.
  Millis t = armedAt_;
  for (;;) {
    FingerState s = script_.At(t);
    std::optional<Millis> next = script_.NextChange(t);
    if (s.present) {
      // A finger already resting when the sensor was armed counts from the arming, not from when
      // it was placed.
      Millis takenAt = std::max(s.since, armedAt_) + options_.captureTime;
      // An event that changes nothing leaves `since` alone, so the next stretch
      // finds the same moment again.
      if (takenAt <= now && (!next || takenAt < *next)) {
        captured_ = s;
        state_ = CaptureState::kImageReady;
        return;
      }
    }
    if (!next || *next > now) return;
    // NextChange returns a time strictly after t, so the loop advances and ends.
    t = *next;
  }
}

// The returned reference stays valid when more images are cached, since std::map does not move its
// elements.
const std::vector<std::uint8_t>& FamilyBSensor::ImageOf(const FingerState& touch) {
  auto key = std::make_tuple(touch.finger, touch.impression, touch.fake);
  auto it = imageCache_.find(key);
  if (it != imageCache_.end()) return it->second;
  std::vector<std::uint8_t> pixels = options_.images(touch.finger, touch.impression, touch.fake);
  // A short image is filled up with white and a long one cut, so QueueImage can slice kImageBytes
  // without checking.
  pixels.resize(kImageBytes, 255);
  return imageCache_.emplace(key, std::move(pixels)).first->second;
}

void FamilyBSensor::QueueImage(const ActiveFaults& f, Millis visibleAt, ModelOutput& out) {
  lastImage_ = f.blank ? std::vector<std::uint8_t>(kImageBytes, 255) : ImageOf(*captured_);
  // Rounds up: 200000 pixels in 506-byte payloads need 396 packets, the last carrying 130.
  const int packets = static_cast<int>((kImageBytes + kPacketDataSize - 1) / kPacketDataSize);
  int sent = 0;
  // Returns false once the device is due to vanish. Dropped packets never reach it and so do not
  // count as sent.
  auto push = [&](std::vector<std::uint8_t> bytes) {
    if (f.vanish && sent == f.vanishAfterPackets) return false;
    out.Queue(kInterruptInEndpoint, std::move(bytes), visibleAt);
    ++sent;
    return true;
  };
  bool stopped = false;
  for (int i = 0; i < packets && !stopped; ++i) {
    // Later packets keep their own numbers, so the host sees a gap. Dropping the final one also
    // loses the last-packet flag.
    if (f.dropped && *f.dropped == i) continue;
    std::size_t at = static_cast<std::size_t>(i) * kPacketDataSize;
    std::size_t n = std::min(kPacketDataSize, kImageBytes - at);
    // Only this payload shrinks; the next packet still starts at its usual offset, so the missing
    // pixels are not sent later.
    if (f.shortPacket && f.shortPacket->first == i) {
      n = std::min(n, static_cast<std::size_t>(std::max(0, f.shortPacket->second)));
    }
    bool early = f.earlyLast && *f.earlyLast == i;
    bool last = i == packets - 1 || early;
    auto packet = MakeImageDataPacket(static_cast<std::uint16_t>(i), last, std::span(lastImage_).subspan(at, n));
    if (!push(std::move(packet)) || early) stopped = true;
  }
  // Numbered on from the regular count and never flagged as last. They follow an early last packet
  // too.
  for (int e = 0; e < f.extra && !(f.vanish && sent == f.vanishAfterPackets); ++e) {
    std::vector<std::uint8_t> junk(kPacketDataSize, 0);
    push(MakeImageDataPacket(static_cast<std::uint16_t>(packets + e), false, junk));
  }
  if (f.vanish) {  // push() stopped at the packet count, so the marker lands there
    host::usb::InPacket marker;
    marker.visibleAt = visibleAt;
    marker.vanish = true;
    out.packets.push_back({kInterruptInEndpoint, std::move(marker)});
  }
}

}  // namespace sim
