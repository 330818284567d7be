/*
 * Simulates the sensor end of the USB link, from vendor request to rendered raw frame. A control
 * request passes through a log, an optional hook, the USB controller and the fault list before the
 * module's own switch answers it. Status reads both advance the simulated exposure and, once a
 * frame is held, have it rendered and queued; the frame-done request starts the next cycle.
 * Rendering combines a cached finger image with optics tables built once, using the exposure last
 * programmed. One recursive mutex guards the shared state, so public methods can call each other
 * and hooks can call back in.
 */
#include "sim/sensors/family_a_sensor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/imaging/image_preprocessor.h"

namespace sim {

using host::usb::InterfaceInfo;
using host::usb::ModelOutput;
using host::usb::SetupPacket;
using host::usb::SimMillis;
using host::usb::TransferResult;
using host::usb::UsbStatus;

namespace {

// Vendor requests of the controller.
constexpr std::uint8_t kReqIntegration = 0xC0, kReqSetting = 0xC1, kReqLight = 0xC2, kReqInfo = 0xC6;
constexpr std::uint8_t kReqEepromSetup = 0xD6, kReqEepromData = 0xD7, kReqSerial = 0xDB;
constexpr std::uint8_t kReqFrameStatus = 0xE0, kReqBackgroundStatus = 0xE1, kReqTouch = 0xE2;
constexpr std::uint8_t kReqWideProbe = 0xEA, kReqWideEnable = 0xEB, kReqFrameDone = 0xEF;
constexpr std::uint8_t kStatusBusy = 1, kStatusHeld = 2;
constexpr std::size_t kRawBytes = static_cast<std::size_t>(kRawWidth) * kRawHeight;
// The bulk transfer of a standard frame is padded to 512 KiB.
constexpr std::size_t kRawTransfer = 524288;
// 261,120 bytes, sent without padding. A standard frame has 523,280 bytes and gets 1,008 zero
// bytes appended to reach its transfer size.
constexpr std::size_t kHalfBytes = static_cast<std::size_t>(kHalfRawWidth) * kHalfRawHeight;

// EEPROM layout as the driver reads it.
constexpr std::size_t kSettingAt = 48, kNormalAt = 52, kScalesAt = 0x60, kOffsetsAt = 0xA0;

// Stores the low 16 bits, high byte first. Negative values come out in two's complement, so -5
// becomes FF FB. The caller must make sure that at + 1 lies inside the vector.
void PutBig16(std::vector<std::uint8_t>& e, std::size_t at, std::int32_t value) {
  e[at] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
  e[at + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

// Searches for the number anywhere in the text, so surrounding characters do not matter. An empty
// version text counts as not old.
bool OldFirmware(const std::string& version) {
  return version.find("1.3.0") != std::string::npos || version.find("1.2.") != std::string::npos ||
         version.find("1.1.") != std::string::npos;
}

// Mixes two numbers into 32 repeatable bits; the unsigned arithmetic may wrap. Firmware bytes and
// pixel noise both come from here, so equal inputs give equal images and frames from run to run.
std::uint32_t Hash(std::uint64_t a, std::uint64_t b) {
  std::uint64_t x = a * 0x9E3779B97F4A7C15ULL ^ (b + 0x632BE59BD9B4E019ULL);
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 29;
  return static_cast<std::uint32_t>(x);
}

}  // namespace

std::vector<std::uint8_t> BlankEeprom() {
  return std::vector<std::uint8_t>(kEepromBytes, 0xFF);
}

// Starts from the blank image, so bytes outside the calibration fields stay 0xFF. The four setting
// bytes occupy 48 to 51 and end right before the integration value at 52.
std::vector<std::uint8_t> ProgrammedEeprom(const ModuleCalibration& c) {
  std::vector<std::uint8_t> e = BlankEeprom();
  std::copy(c.setting.begin(), c.setting.end(), e.begin() + kSettingAt);
  // The default 450 is stored as 350, the bytes 01 5E.
  PutBig16(e, kNormalAt, c.normalIntegration - 100);
  PutBig16(e, kScalesAt, c.scaleX);
  PutBig16(e, kScalesAt + 2, c.scaleY);
  PutBig16(e, kOffsetsAt, static_cast<std::int16_t>(c.offsetX));
  PutBig16(e, kOffsetsAt + 2, static_cast<std::int16_t>(c.offsetY));
  return e;
}

// Each program byte depends only on the release number and its position, so the same version and
// size reproduce the same image.
std::vector<std::uint8_t> FamilyAFirmwareImage(const std::string& version, std::size_t codeBytes) {
  std::vector<std::uint8_t> code(codeBytes);
  const std::uint16_t release = Fx2Controller::ReleaseOf(version);
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(Hash(release, i));
  return Fx2Controller::BootImage(release, code);
}

// What the module's optics do to a finger: for every raw pixel the point of
// the finger plane it shows (the driver's maps inverted) and how much light
// the empty prism already loses there.
struct FamilyASensor::Optics {
  std::vector<float> planeX, planeY;  // finger-plane column and row; < 0: none
  std::vector<float> emptyAbsorbance;

  // The driver's maps lead from a corrected pixel to a raw position, but rendering needs the
  // reverse. Instead of solving for it, the constructor draws each small cell of the corrected
  // image onto the raw frame and records which corrected position every covered raw pixel shows.
  explicit Optics(const ModuleCalibration& c) {
    driver::ImagePreprocessor maps;
    maps.SetScaleX(static_cast<float>(c.scaleX));
    maps.SetScaleY(static_cast<float>(c.scaleY));
    maps.SetOffsetX(c.offsetX);
    maps.SetOffsetY(c.offsetY);
    maps.Rebuild();
    // Pixels that no triangle covers keep -1. RenderRaw tests planeX for this and shows only the
    // empty prism there.
    planeX.assign(kRawBytes, -1.0f);
    planeY.assign(kRawBytes, -1.0f);
    // Each cell of the corrected image is two triangles on the (upside-down)
    // raw frame; every raw pixel centre inside one gets its corrected
    // position by barycentric interpolation.
    for (int y = 0; y + 1 < maps.outputHeight(); ++y) {
      // Both loops stop one short because a cell needs its right and lower neighbours.
      for (int x = 0; x + 1 < maps.outputWidth(); ++x) {
        // Corners run top left, top right, bottom right, bottom left. The unit offsets in ux and
        // uy must keep the same order, since Fill indexes all four arrays with the same corner
        // numbers.
        const float cx[4] = {maps.MapX(x, y), maps.MapX(x + 1, y), maps.MapX(x + 1, y + 1), maps.MapX(x, y + 1)};
        const float cy[4] = {maps.MapY(x, y), maps.MapY(x + 1, y), maps.MapY(x + 1, y + 1), maps.MapY(x, y + 1)};
        const float ux[4] = {0, 1, 1, 0}, uy[4] = {0, 0, 1, 1};
        // The two triangles share the diagonal from corner 0 to corner 2, so together they cover
        // the cell without a gap.
        for (const auto& tri : {std::array<int, 3>{0, 1, 2}, std::array<int, 3>{0, 2, 3}}) {
          Fill(cx, cy, ux, uy, tri, static_cast<float>(x), static_cast<float>(y));
        }
      }
    }
    emptyAbsorbance.resize(kRawBytes);
    for (int ry = 0; ry < kRawHeight; ++ry) {
      for (int rx = 0; rx < kRawWidth; ++rx) {
        // Scales the position to about -1..1 around the frame centre, half of 1240 by 422.
        const double nx = (rx - 620.0) / 620.0, ny = (ry - 211.0) / 211.0;
        // Uneven illumination: fall-off to the sides, a tilt left to right.
        const double light = 1.0 - 0.22 * nx * nx - 0.12 * ny * ny - 0.06 * nx;
        // Residue of earlier touches: faint smooth smears.
        const double residue = 0.035 * std::max(0.0, std::sin(rx / 41.0 + 0.7) * std::sin(ry / 29.0 + 1.3)) +
                               0.02 * std::max(0.0, std::sin((rx + 2 * ry) / 5.5)) * (nx > 0.1 && nx < 0.5 ? 1 : 0);
        // Absorbance without a finger. At the centre light is 1, leaving 0.04 plus residue;
        // halfway down the left edge light is 0.84, giving 0.12, and at the right edge about 0.72,
        // giving 0.18. The second smear exists only in columns 683 to 929.
        emptyAbsorbance[static_cast<std::size_t>(ry) * kRawWidth + static_cast<std::size_t>(rx)] =
            static_cast<float>(0.04 + 0.5 * (1.0 - light) + residue);
      }
    }
  }

  // Visits the raw pixels in the triangle's bounding box and writes the interpolated corrected
  // position for those inside. baseX and baseY are the cell's top left corner in the corrected
  // image.
  void Fill(const float* cx, const float* cy, const float* ux, const float* uy, const std::array<int, 3>& t,
            float baseX, float baseY) {
    const float x0 = cx[t[0]], y0 = cy[t[0]], x1 = cx[t[1]], y1 = cy[t[1]], x2 = cx[t[2]], y2 = cy[t[2]];
    // Twice the signed area. Its sign cancels in the weights below, so triangles of either winding
    // work, including those the maps mirror.
    const float det = (y1 - y2) * (x0 - x2) + (x2 - x1) * (y0 - y2);
    // A triangle collapsed to a line has no interior and would cause a division by almost zero.
    if (std::fabs(det) < 1e-6f) return;
    // Clipping to the frame keeps the index below in range. For a triangle wholly outside, the
    // range becomes empty and nothing is written.
    const int left = std::max(0, static_cast<int>(std::floor(std::min({x0, x1, x2}))));
    const int right = std::min(kRawWidth - 1, static_cast<int>(std::ceil(std::max({x0, x1, x2}))));
    const int top = std::max(0, static_cast<int>(std::floor(std::min({y0, y1, y2}))));
    const int bottom = std::min(kRawHeight - 1, static_cast<int>(std::ceil(std::max({y0, y1, y2}))));
    for (int py = top; py <= bottom; ++py) {
      for (int px = left; px <= right; ++px) {
        // a, b and c are the weights of the three corners; they sum to 1, and all are non-negative
        // inside the triangle.
        const float a = ((y1 - y2) * (px - x2) + (x2 - x1) * (py - y2)) / det;
        const float b = ((y2 - y0) * (px - x2) + (x0 - x2) * (py - y2)) / det;
        const float c = 1.0f - a - b;
        // The small tolerance keeps rounding from leaving holes along shared edges. A pixel on
        // such an edge may be written twice, with practically the same position.
        constexpr float kEdge = -1e-4f;
        if (a < kEdge || b < kEdge || c < kEdge) continue;
        const std::size_t i = static_cast<std::size_t>(py) * kRawWidth + static_cast<std::size_t>(px);
        // For corners 0, 1, 2 with weights 0.5, 0.25, 0.25 in cell (10, 20) this gives column 10.5
        // and row 20.25.
        planeX[i] = baseX + a * ux[t[0]] + b * ux[t[1]] + c * ux[t[2]];
        planeY[i] = baseY + a * uy[t[0]] + b * uy[t[1]] + c * uy[t[2]];
      }
    }
  }
};

// The controller is built from the member options_, not from the moved-from parameter. This relies
// on options_ being declared before controller_ in the class.
FamilyASensor::FamilyASensor(FingerScript script, FamilyAOptions options)
    : script_(std::move(script)),
      options_(std::move(options)),
      controller_(options_.bootEeprom.empty() ? FamilyAFirmwareImage(options_.version) : options_.bootEeprom) {
  if (!options_.images) {
    options_.images = GeneratedFingerprints(1, kFingerPlaneWidth, kFingerPlaneHeight);
    if (!options_.casts) options_.casts = GeneratedCasts(1, kFingerPlaneWidth, kFingerPlaneHeight);
  }
  eeprom_ = options_.eeprom.empty() ? ProgrammedEeprom(options_.calibration) : options_.eeprom;
  // Shorter images are padded with 0xFF and longer ones cut, so the size is fixed and the modulo
  // in the EEPROM read never divides by zero.
  eeprom_.resize(kEepromBytes, 0xFF);
}

FamilyASensor::~FamilyASensor() = default;

// faultSeen_ runs parallel to faults_, one counter per entry; FaultFor indexes both with the same
// number, so they must grow and shrink together.
void FamilyASensor::AddFault(const FamilyAFault& fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(fault);
  faultSeen_.push_back(0);
}

void FamilyASensor::ClearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  faultSeen_.clear();
}

void FamilyASensor::SetScript(FingerScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

// An empty hook removes the one installed for the request, and a new hook replaces the old one.
void FamilyASensor::SetVendorHook(std::uint8_t request, VendorHook hook) {
  std::lock_guard lock(mutex_);
  if (hook) {
    hooks_[request] = std::move(hook);
  } else {
    hooks_.erase(request);
  }
}

void FamilyASensor::SetEeprom(std::vector<std::uint8_t> image) {
  std::lock_guard lock(mutex_);
  eeprom_ = std::move(image);
  eeprom_.resize(kEepromBytes, 0xFF);
}

// Bytes that would fall past the end are dropped; writes do not wrap round as the host's reads do.
void FamilyASensor::WriteEeprom(std::size_t address, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < bytes.size() && address + i < eeprom_.size(); ++i) eeprom_[address + i] = bytes[i];
}

std::vector<std::uint8_t> FamilyASensor::Eeprom() const {
  std::lock_guard lock(mutex_);
  return eeprom_;
}

// Resets what the module forgets on losing power. The script, faults, hooks, request log, frame
// count and calibration EEPROM are kept.
void FamilyASensor::Reenumerate() {
  std::lock_guard lock(mutex_);
  controller_.Reenumerate();
  exposure_ = 450;
  wide_ = false;
  backlight_ = false;
  // Far above the four reads an exposure of 450 takes, so a frame is already held at the first
  // status read, without a preceding frame-done request.
  busyReads_ = 1000;
  frameQueuedThisCycle_ = false;
  eepromAddress_ = 0;
}

// Counts attempts, not successes: requests are logged before anything answers them, so stalled
// ones and those taken by a hook or the controller are included.
int FamilyASensor::CountOf(std::uint8_t request) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count(requests_.begin(), requests_.end(), request));
}

std::vector<std::uint8_t> FamilyASensor::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::int32_t FamilyASensor::Exposure() const {
  std::lock_guard lock(mutex_);
  return exposure_;
}

bool FamilyASensor::WideFrames() const {
  std::lock_guard lock(mutex_);
  return wide_;
}

bool FamilyASensor::Backlight() const {
  std::lock_guard lock(mutex_);
  return backlight_;
}

// Frames withheld by a kNoFrame fault are not counted; shortened ones are.
int FamilyASensor::FramesSent() const {
  std::lock_guard lock(mutex_);
  return framesSent_;
}

std::optional<FingerState> FamilyASensor::LastFrameTouch() const {
  std::lock_guard lock(mutex_);
  return lastTouch_;
}

// Keeps the full-size frame even when the host was sent half-width, shortened or no data. Empty
// until the first frame is rendered.
std::vector<std::uint8_t> FamilyASensor::LastRawFrame() const {
  std::lock_guard lock(mutex_);
  return lastRaw_;
}

host::usb::DeviceDescriptor FamilyASensor::Descriptor() const {
  host::usb::DeviceDescriptor d;
  d.idVendor = options_.vendorId;
  d.idProduct = options_.productId;
  d.bcdDevice = controller_.DeviceRelease();
  return d;
}

std::vector<InterfaceInfo> FamilyASensor::Interfaces() const {
  InterfaceInfo itf;
  // 512 bytes is the bulk packet size at high speed, which Speed() reports.
  itf.endpoints = {{kFrameInEndpoint, host::usb::EndpointType::kBulk, 512, 0},
                   {kFrameOutEndpoint, host::usb::EndpointType::kBulk, 512, 0}};
  return {itf};
}

// Accepts data on any OUT endpoint and discards it.
TransferResult FamilyASensor::OnOut(std::uint8_t, std::span<const std::uint8_t> data, SimMillis, ModelOutput&) {
  return {UsbStatus::kOk, data.size()};
}

TransferResult FamilyASensor::OnOtherVendorRequest(const SetupPacket&, std::span<std::uint8_t>, SimMillis,
                                                   ModelOutput&) {
  return {UsbStatus::kStall, 0};
}

// Looks either at frame faults or at request faults, as frame says. Every matching entry advances
// its own counter, even when another one also hits, and the last active entry in the list decides
// the result.
std::optional<FamilyAFaultKind> FamilyASensor::FaultFor(std::uint8_t request, bool frame) {
  std::optional<FamilyAFaultKind> hit;
  for (std::size_t i = 0; i < faults_.size(); ++i) {
    const FamilyAFault& f = faults_[i];
    const bool frameFault = f.kind == FamilyAFaultKind::kShortFrame || f.kind == FamilyAFaultKind::kNoFrame;
    if (frameFault != frame) continue;
    if (!frame && f.request != 0 && f.request != request) continue;
    const int seen = faultSeen_[i]++;
    // With skip 2 and count 1 the counter values 0 and 1 pass, 2 gets the fault, and 3 onwards
    // pass again. A negative count has no end.
    if (seen < f.skip || (f.count >= 0 && seen >= f.skip + f.count)) continue;
    hit = f.kind;
  }
  return hit;
}

// The order of the steps sets priority. A hook can override even the controller, and whatever a
// hook or the controller answers is neither faulted nor counted by a fault.
TransferResult FamilyASensor::OnControl(const SetupPacket& setup, std::span<std::uint8_t> data, SimMillis now,
                                        ModelOutput& out) {
  std::lock_guard lock(mutex_);
  requests_.push_back(setup.request);
  if (auto hook = hooks_.find(setup.request); hook != hooks_.end()) {
    if (auto answer = hook->second(setup, data, now, out)) return *answer;
  }
  if (auto claimed = controller_.OnControl(setup, data)) return *claimed;
  // Bits 5 and 6 hold the request type: 0xC0 gives 0x40 and passes, while the standard 0x80 gives
  // 0 and stalls.
  if ((setup.requestType & 0x60) != 0x40) return {UsbStatus::kStall, 0};  // vendor requests only
  if (auto fault = FaultFor(setup.request, false)) {
    if (*fault == FamilyAFaultKind::kVanish) {
      out.vanish = true;
      return {UsbStatus::kNoDevice, 0};
    }
    if (*fault == FamilyAFaultKind::kStall) return {UsbStatus::kStall, 0};
    // Answers without going through Module, so the exposure does not advance and no frame is
    // queued; the touch bit stays real. For other requests this fault has no effect, though with
    // request 0 they still use up its count.
    if (*fault == FamilyAFaultKind::kStuckBusy && setup.request == kReqFrameStatus) {
      FillStatus(data, now, true);
      if (!data.empty()) data[0] = kStatusBusy;
      return {UsbStatus::kOk, data.size()};
    }
  }
  return Module(setup, data, now, out);
}

// An exposure of 450 takes 4 busy reads. Values below 100 would divide to 0, so at least one read
// is busy.
int FamilyASensor::ExposureReads() const {
  // The exposure lasts a few status reads (the host reads every millisecond),
  // longer with a longer integration time; counted in reads rather than in
  // time so that a sped-up clock on either side changes nothing.
  return std::max(1, exposure_ / 100);
}

// A buffer shorter than four bytes is only zeroed, which reads as neither busy nor held. Without
// frameStatus, byte 0 stays 0 and only the touch bit is reported.
void FamilyASensor::FillStatus(std::span<std::uint8_t> data, SimMillis now, bool frameStatus) {
  std::fill(data.begin(), data.end(), 0);
  if (data.size() < 4) return;
  if (frameStatus) data[0] = busyReads_ < ExposureReads() ? kStatusBusy : kStatusHeld;
  data[3] = script_.At(now).present ? 0x01 : 0x00;
}

TransferResult FamilyASensor::Module(const SetupPacket& setup, std::span<std::uint8_t> data, SimMillis now,
                                     ModelOutput& out) {
  // Asked anew for each request because the controller may have booted another image since the
  // last one.
  const std::string version = controller_.VersionText();
  const bool oldFirmware = OldFirmware(version);
  switch (setup.request) {
    case kReqIntegration:
      if (setup.IsIn() || data.size() < 5) return {UsbStatus::kStall, 0};
      // High byte first: 01 C2 is 450. The value applies to the next frame rendered and to the
      // length of the exposure, even one already running.
      exposure_ = data[3] << 8 | data[4];
      return {UsbStatus::kOk, data.size()};
    case kReqSetting:
      return setup.IsIn() ? TransferResult{UsbStatus::kStall, 0} : TransferResult{UsbStatus::kOk, data.size()};
    case kReqLight:
      if (setup.IsIn() || data.empty()) return {UsbStatus::kStall, 0};
      // Only bit 2 is kept, and it is only reported back through Backlight(); rendering does not
      // use it.
      backlight_ = (data[0] & 0x04) != 0;
      return {UsbStatus::kOk, data.size()};
    case kReqInfo: {
      if (!setup.IsIn()) return {UsbStatus::kStall, 0};
      std::fill(data.begin(), data.end(), 0);
      // Stops at the field length, the end of the text or the end of the host's buffer, whichever
      // comes first, so short reads get a truncated block.
      auto put = [&](std::size_t at, std::size_t len, const std::string& text) {
        for (std::size_t i = 0; i < len && i < text.size() && at + i < data.size(); ++i)
          data[at + i] = static_cast<std::uint8_t>(text[i]);
      };
      // Bytes 21 to 28. A name of eight characters runs straight into the version at 29, with no
      // zero between them.
      put(21, 8, options_.name);
      put(29, 5, version);
      return {UsbStatus::kOk, data.size()};
    }
    case kReqSerial:
      if (!setup.IsIn()) return {UsbStatus::kStall, 0};
      std::fill(data.begin(), data.end(), 0);
      std::memcpy(data.data(), options_.serial.data(),
                  std::min({options_.serial.size(), data.size(), std::size_t{32}}));
      return {UsbStatus::kOk, data.size()};
    case kReqEepromSetup:
      if (setup.IsIn() || data.size() < 4 || data[0] != 0xAE) return {UsbStatus::kStall, 0};
      // AE 00 60 selects address 0x60, where the scales lie. The address stays until the next
      // set-up or Reenumerate.
      eepromAddress_ = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
      return {UsbStatus::kOk, data.size()};
    case kReqEepromData:
      if (!setup.IsIn()) return {UsbStatus::kStall, 0};
      // Reading does not advance the address, so repeating the request returns the same bytes.
      // Past the end it wraps: four bytes from 8190 come from 8190, 8191, 0 and 1.
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = eeprom_[(eepromAddress_ + i) % eeprom_.size()];
      return {UsbStatus::kOk, data.size()};
    case kReqFrameStatus:
    case kReqBackgroundStatus:
    case kReqTouch: {
      if (!setup.IsIn()) return {UsbStatus::kStall, 0};
      FillStatus(data, now, setup.request != kReqTouch);
      // Only busy answers to 0xE0 count as exposure progress. After frame-done with an exposure of
      // 450, reads one to four are busy and the fifth reports a held frame.
      if (setup.request == kReqFrameStatus && !data.empty() && data[0] == kStatusBusy) ++busyReads_;
      const bool held = !data.empty() && data[0] == kStatusHeld;
      // A background read queues a frame even while byte 0 says busy. A touch read never does,
      // because its byte 0 is always 0.
      if (setup.request == kReqBackgroundStatus || (held && !frameQueuedThisCycle_)) QueueFrame(now, out);
      // Set after the test above, and only by 0xE0, so a background frame does not use up the
      // cycle's regular one. A frame lost to a kNoFrame fault does.
      if (setup.request == kReqFrameStatus && held) frameQueuedThisCycle_ = true;
      return {UsbStatus::kOk, data.size()};
    }
    case kReqWideProbe:
      if (!setup.IsIn() || !options_.wideFrames || !oldFirmware) return {UsbStatus::kStall, 0};
      // Old firmware is switched to half-width frames by the probe itself; newer firmware stalls
      // here and takes the enable request instead.
      wide_ = true;
      std::fill(data.begin(), data.end(), 1);
      return {UsbStatus::kOk, data.size()};
    case kReqWideEnable:
      if (setup.IsIn() || !options_.wideFrames || oldFirmware || data.empty()) return {UsbStatus::kStall, 0};
      // Any value other than 1 goes back to full frames.
      wide_ = data[0] == 0x01;
      return {UsbStatus::kOk, data.size()};
    case kReqFrameDone:
      if (setup.IsIn()) return {UsbStatus::kStall, 0};
      // The next exposure starts now; a frame not read is gone.
      busyReads_ = 0;
      frameQueuedThisCycle_ = false;
      out.flushIn = true;
      return {UsbStatus::kOk, data.size()};
    default:
      return OnOtherVendorRequest(setup, data, now, out);
  }
}

// Renders the touch the script shows at this moment, not at the start of the exposure, and records
// it before faults are applied.
void FamilyASensor::QueueFrame(SimMillis now, ModelOutput& out) {
  const FingerState touch = script_.At(now);
  std::vector<std::uint8_t> raw = RenderRaw(touch.present ? std::optional(touch) : std::nullopt, exposure_);
  lastTouch_ = touch.present ? std::optional(touch) : std::nullopt;
  std::vector<std::uint8_t> bytes;
  if (wide_) {
    // Half-width frames: every second column of the first 408 rows.
    bytes.assign(kHalfBytes, 255);
    // 640 output columns at step two would need 1,279 raw columns, but there are 1,240. The min
    // makes columns 620 to 639 repeat the last raw column.
    for (int row = 0; row < kHalfRawHeight; ++row)
      for (int j = 0; j < kHalfRawWidth; ++j)
        bytes[static_cast<std::size_t>(row) * kHalfRawWidth + static_cast<std::size_t>(j)] =
            raw[static_cast<std::size_t>(row) * kRawWidth + static_cast<std::size_t>(std::min(2 * j, kRawWidth - 1))];
  } else {
    bytes = raw;
    bytes.resize(kRawTransfer, 0);
  }
  lastRaw_ = std::move(raw);
  if (auto fault = FaultFor(0, true)) {
    // Leaves before the flush and the count, so the next frame is rendered with the same noise
    // seed.
    if (*fault == FamilyAFaultKind::kNoFrame) return;
    for (const auto& f : faults_)
      if (f.kind == FamilyAFaultKind::kShortFrame)
        bytes.resize(std::min(bytes.size(), static_cast<std::size_t>(f.value)));
  }
  out.flushIn = true;
  out.Queue(kFrameInEndpoint, std::move(bytes));
  // Must follow rendering: the count seeds the noise, and raising it gives the next frame a
  // different pattern.
  ++framesSent_;
}

// Built from options_.calibration on first use, because the tables are costly, and kept for the
// sensor's life. Callers hold the lock.
const FamilyASensor::Optics& FamilyASensor::OpticsFor() {
  if (!optics_) optics_ = std::make_unique<Optics>(options_.calibration);
  return *optics_;
}

// Both results are discarded; the calls matter for filling optics_ and planeCache_.
void FamilyASensor::PrepareTouch(int finger, int impression, bool fake, SpoofMaterial material) {
  std::lock_guard lock(mutex_);
  OpticsFor();
  FingerState touch;
  touch.present = true;
  touch.finger = finger;
  touch.impression = impression;
  touch.fake = fake;
  touch.material = material;
  FingerPlane(touch);
}

std::vector<std::uint8_t> FamilyASensor::FingerPlane(const FingerState& touch) {
  std::lock_guard lock(mutex_);
  // Live touches share the key -1, so their material field makes no difference to the lookup.
  auto key = std::make_tuple(touch.finger, touch.impression, touch.fake ? static_cast<int>(touch.material) : -1);
  auto it = planeCache_.find(key);
  if (it == planeCache_.end()) {
    // A cast lies on the prism like a finger: the same optics render it.
    std::vector<std::uint8_t> plane = touch.fake && options_.casts
                                          ? options_.casts(touch.finger, touch.impression, touch.material)
                                          : options_.images(touch.finger, touch.impression, touch.fake);
    // Forces exactly 129,900 pixels, filling with white, so RenderRaw can index the plane without
    // checking what the image source returned.
    plane.resize(static_cast<std::size_t>(kFingerPlaneWidth) * kFingerPlaneHeight, 255);
    it = planeCache_.emplace(key, std::move(plane)).first;
  }
  return it->second;
}

// Adds the absorbance of ridge contact to that of the empty prism at each raw pixel and converts
// the sum to brightness with an exponential law. Repeated calls with no frame sent in between give
// identical noise.
std::vector<std::uint8_t> FamilyASensor::RenderRaw(const std::optional<FingerState>& touch, std::int32_t exposure) {
  std::lock_guard lock(mutex_);
  const Optics& optics = OpticsFor();
  std::vector<std::uint8_t> plane;
  if (touch) plane = FingerPlane(*touch);
  // 450, the default exposure, is the reference with gain 1.
  const float gain = static_cast<float>(exposure) / 450.0f;
  const std::uint64_t frameSeed = Hash(options_.noiseSeed, static_cast<std::uint64_t>(framesSent_));
  std::vector<std::uint8_t> raw(kRawBytes);
  for (int ry = 0; ry < kRawHeight; ++ry) {
    // The driver turns the frame upside down before correcting it.
    const std::size_t flippedRow = static_cast<std::size_t>(kRawHeight - 1 - ry) * kRawWidth;
    for (int rx = 0; rx < kRawWidth; ++rx) {
      const std::size_t i = static_cast<std::size_t>(ry) * kRawWidth + static_cast<std::size_t>(rx);
      float absorbance = optics.emptyAbsorbance[i];
      const std::size_t f = flippedRow + static_cast<std::size_t>(rx);
      if (!plane.empty() && optics.planeX[f] >= 0.0f) {
        // Corrected column x and row y are the finger plane's row and column.
        const float u = optics.planeY[f], v = optics.planeX[f];
        const int u0 = static_cast<int>(u), v0 = static_cast<int>(v);
        // Interpolation reads the next column and row too, so points in the last column or row are
        // left as empty prism.
        if (u0 >= 0 && v0 >= 0 && u0 + 1 < kFingerPlaneWidth && v0 + 1 < kFingerPlaneHeight) {
          const float fu = u - u0, fv = v - v0;
          auto at = [&](int c, int r) {
            return static_cast<float>(
                plane[static_cast<std::size_t>(r) * kFingerPlaneWidth + static_cast<std::size_t>(c)]);
          };
          // Bilinear mix of four neighbours. Grey 215 or lighter then adds nothing, and 145 or
          // darker adds the full 1.3.
          const float grey = (at(u0, v0) * (1 - fu) + at(u0 + 1, v0) * fu) * (1 - fv) +
                             (at(u0, v0 + 1) * (1 - fu) + at(u0 + 1, v0 + 1) * fu) * fv;
          // Ridges in contact with the prism swallow the light; contact is
          // nearly all or nothing, so ridge edges are steep.
          absorbance += 1.3f * std::clamp((215.0f - grey) / 70.0f, 0.0f, 1.0f);
        }
      }
      // At gain 1 an absorbance of 0.04 leaves a brightness of about 245, and full contact, 1.34,
      // about 67. A longer exposure darkens both.
      const float darkness = 255.0f * (1.0f - std::exp(-gain * absorbance));
      // Whole steps from -3 to 3, fixed by frame and pixel. The clamp below is needed because
      // noise can push a bright pixel past 255.
      const float noise = static_cast<float>(Hash(frameSeed, i) % 7) - 3.0f;
      raw[i] = static_cast<std::uint8_t>(std::clamp(255.0f - darkness + noise, 0.0f, 255.0f));
    }
  }
  return raw;
}

}  // namespace sim
