/*
 * Turns generated fingers and casts into training samples by letting the driver's device object
 * capture them from a simulated sensor. CaptureSamples hands out finger numbers to threads, and
 * each finger gets its own FingerBench. A touch script set on the sensor travels through the
 * simulated USB device and DirectLink to the device object, whose compensated frame is cropped
 * into a Sample. Each thread writes only to the slot of the finger it holds, and the slots are
 * joined in finger order at the end. WriteSampleFolders can then store the crops as PNG files.
 */
#include "tools/liveness/sensor_capture.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "driver/sensor/fx2_sensor_device.h"
#include "driver/sensor/sensor_link.h"
#include "host/usb/simulated_device.h"
#include "platform/clock.h"
#include "sim/fingers/synth.h"
#include "sim/sensors/family_a_sensor.h"
#include "tools/imageio/imageio.h"

namespace liveness {

namespace {

using namespace std::chrono_literals;

// The order decides which cast a finger gets for which impression, and the index is taken modulo
// 4, so a change in the number of entries must be made there too.
constexpr sim::SpoofMaterial kMaterials[] = {sim::SpoofMaterial::Gelatine, sim::SpoofMaterial::Silicone,
                                             sim::SpoofMaterial::Latex, sim::SpoofMaterial::Glue};

// The device object's USB: vendor requests and frame reads go straight to the simulated
// sensor, with no framework host in between (nothing is ever cancelled).
class DirectLink final : public driver::SensorLink {
 public:
  explicit DirectLink(std::shared_ptr<host::usb::SimulatedUsbDevice> usb) : usb_(std::move(usb)) {}
  bool IsCancelled() const override { return false; }
  HRESULT ReceiveBulkTransferSynchronously(void* buffer, std::uint32_t size, std::uint32_t* transferred) override {
    // The count is passed on even when the transfer fails, so the caller sees how much arrived
    // before the error.
    const auto r = usb_->Bulk(sim::kFrameInEndpoint, {static_cast<std::uint8_t*>(buffer), size}, 330ms);
    *transferred = static_cast<std::uint32_t>(r.transferred);
    return r.ok() ? S_OK : E_FAIL;
  }
  HRESULT SendBulkTransferSynchronously(void*, std::uint32_t, std::uint32_t* transferred) override {
    return Refuse(transferred);
  }
  HRESULT ReceiveInterruptTransferSynchronously(void*, std::uint32_t, std::uint32_t, std::uint32_t* t) override {
    return Refuse(t);
  }
  HRESULT SendInterruptTransferSynchronously(void*, std::uint32_t, std::uint32_t* t) override { return Refuse(t); }
  // This call has no parameters for the setup packet's value and index, so they are fixed at 1 and
  // 0; SendControlTransfer passes its own.
  HRESULT ReceiveControlTransfer(std::uint8_t type, std::uint8_t request, void* buffer, std::uint16_t length) override {
    return Control({type, request, 1, 0, length}, buffer);
  }
  HRESULT SendControlTransfer(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                              void* buffer, std::uint16_t length) override {
    return Control({type, request, value, index, length}, buffer);
  }

 private:
  // The count is cleared so that a caller reading it after the failure does not find an old value.
  static HRESULT Refuse(std::uint32_t* transferred) {
    *transferred = 0;
    return E_FAIL;  // the family A module has no such endpoint
  }
  // The packet's length is also the buffer size, so `buffer` must hold at least that many bytes.
  // Only success or failure is returned, not the number of bytes moved.
  HRESULT Control(const host::usb::SetupPacket& setup, void* buffer) {
    return usb_->Control(setup, {static_cast<std::uint8_t*>(buffer), setup.length}, 1000ms).ok() ? S_OK : E_FAIL;
  }
  std::shared_ptr<host::usb::SimulatedUsbDevice> usb_;
};

// One finger on its own simulated sensor and device object: every touch is captured as the
// capture loop does it (background while the platform is empty, then the touch).
class FingerBench {
 public:
  FingerBench(std::uint64_t seed, int finger)
      : master_(std::make_shared<const sim::MasterFinger>(sim::MakeMaster(seed, finger))) {
    sim::FamilyAOptions options;
    // The callbacks hold their own shared reference to the finger, not a pointer to this bench.
    // They ignore the finger number they are given, because a bench shows only one finger.
    auto master = master_;
    options.images = [master](int, int impression, bool) {
      return sim::MakeImpression(*master, impression, PlaneSize()).image.pixels;
    };
    options.casts = [master](int, int impression, sim::SpoofMaterial material) {
      return sim::MakeFake(*master, impression, material, PlaneSize()).image.pixels;
    };
    // Seeding the noise with the finger number makes it independent of which thread takes the
    // finger.
    options.noiseSeed = static_cast<std::uint64_t>(finger);
    sensor_ = std::make_shared<sim::FamilyASensor>(sim::FingerScript(), options);
    link_ = std::make_unique<DirectLink>(std::make_shared<host::usb::SimulatedUsbDevice>(sensor_));
    // The device object gets a plain pointer to the link, so the link must outlive it. The members
    // are declared in that order, and destruction in reverse removes the device first.
    device_ = std::make_unique<driver::Fx2SensorDevice>(link_.get());
    device_->InitCapturing();
  }

  // The driver's crop of the compensated frame of one touch; false when the driver's
  // valid-finger test refuses the touch.
  bool Capture(const sim::FingerScript& touch, Sample& out) {
    // The sensor still holds the script of the previous touch, so the empty one must be set before
    // InitPreProcessor takes the background; otherwise the old finger would be part of it. The new
    // touch is set only afterwards. On a refusal `out` is left as it was.
    device_->PrepareCapturing();
    sensor_->SetScript(sim::FingerScript());
    device_->InitPreProcessor(0);
    sensor_->SetScript(touch);
    if (device_->CaptureValidFinger() == 0) return false;
    // GetCompFrame needs a destination, but these pixels are not used: the sample is cut from the
    // frame that compensated() gives after the call. CropAsDriver copies, so the next touch cannot
    // change it.
    std::vector<std::uint8_t> delivered(std::size_t{driver::Fx2SensorDevice::kImageWidth} *
                                        driver::Fx2SensorDevice::kImageHeight);
    device_->GetCompFrame(delivered.data(), driver::Fx2SensorDevice::kImageWidth,
                          driver::Fx2SensorDevice::kImageHeight);
    const driver::GrayImage& frame = device_->compensated();
    out = CropAsDriver(frame.data(), frame.width(), frame.height());
    return true;
  }

 private:
  static sim::ImpressionOptions PlaneSize() {
    sim::ImpressionOptions o;
    o.width = sim::kFingerPlaneWidth;
    o.height = sim::kFingerPlaneHeight;
    return o;
  }
  std::shared_ptr<const sim::MasterFinger> master_;
  std::shared_ptr<sim::FamilyASensor> sensor_;
  std::unique_ptr<DirectLink> link_;
  std::unique_ptr<driver::Fx2SensorDevice> device_;
};

}  // namespace

std::vector<Sample> CaptureSamples(std::uint64_t seed, int first, int count, int liveCount, int fakeCount, int threads,
                                   CaptureCounts* counts) {
  // Simulated time: the device's millisecond waits, and the wait for a frame to arrive,
  // cost (almost) nothing.
  platform::SimulatedClock clock;
  // The clock is installed before the threads start and they are joined before it goes out of
  // scope, so no worker outlives it.
  clock.AutoAdvanceWaits(true, 1);
  platform::ScopedClock scope(clock);
  std::vector<std::vector<Sample>> perFinger(std::size_t(std::max(count, 0)));
  std::atomic<int> next{0}, captured{0}, refused{0};
  auto work = [&] {
    // The atomic counter gives each finger to exactly one thread. A zero or negative count ends
    // the loop at once and the result is empty.
    for (int k; (k = next++) < count;) {
      const int finger = first + k;
      FingerBench bench(seed, finger);
      // Only the two counters are shared between threads, and they are atomic; the sample goes
      // into the slot of this finger, so no lock is needed.
      auto take = [&](const sim::FingerScript& touch, int impression, bool live, const std::string& tag) {
        Sample s;
        if (!bench.Capture(touch, s)) {
          ++refused;
          return;
        }
        ++captured;
        s.live = live;
        s.group = finger;
        s.tag = tag;
        s.source = "finger " + std::to_string(finger) + " impression " + std::to_string(impression) + " " + tag;
        perFinger[std::size_t(k)].push_back(std::move(s));
      };
      for (int i = 1; i <= liveCount; ++i) take(sim::FingerScript().Place(0ms, finger, i), i, true, "live");
      // Finger 1 starts at index 1 and gets silicone, latex, glue, gelatine; finger 2 starts with
      // latex. Casts are numbered after the live touches, so 4 live ones make the casts
      // impressions 5 to 8.
      for (int i = 0; i < fakeCount; ++i) {
        // Materials rotate with the finger so every impression number meets every material.
        const sim::SpoofMaterial m = kMaterials[(i + finger) % 4];
        const int impression = liveCount + 1 + i;
        take(sim::FingerScript().PlaceFake(0ms, finger, impression, m), impression, false, sim::MaterialName(m));
      }
    }
  };
  std::vector<std::thread> pool;
  // The calling thread works as well, so `threads` = 4 starts 3 more, and 1 or less starts none.
  for (int t = 1; t < std::max(threads, 1); ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (counts != nullptr) *counts = {captured.load(), refused.load()};
  std::vector<Sample> all;
  for (auto& f : perFinger)
    for (auto& s : f) all.push_back(std::move(s));
  return all;
}

bool WriteSampleFolders(const std::string& dir, const std::vector<Sample>& samples, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const char* sub : {"live", "fake"}) fs::create_directories(fs::path(dir) / sub, ec);
  if (ec) {
    error = dir + ": " + ec.message();
    return false;
  }
  // The running number keeps names distinct and in sample order: the second sample, "finger 1
  // impression 2 live", becomes live/2_finger_1_impression_2_live.png. The first failed write ends
  // the loop and leaves the earlier files in place.
  int n = 0;
  for (const Sample& s : samples) {
    std::string name = s.source;
    for (char& c : name)
      if (c == ' ') c = '_';
    imageio::GreyImage image{s.width, s.height, s.pixels};
    const fs::path path = fs::path(dir) / (s.live ? "live" : "fake") / (std::to_string(++n) + "_" + name + ".png");
    if (!imageio::WritePng(path.string(), image, error)) return false;
  }
  return true;
}

}  // namespace liveness
