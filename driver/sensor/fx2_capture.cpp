// The controller family's frame pipeline: the background frame, valid-finger
// capture with exposure cycles, and the delivered image (distortion
// correction, background compensation, turning and cropping).
#include <algorithm>
#include <array>

#include "driver/diag/log.h"
#include "driver/sensor/fx2_frames.h"
#include "driver/sensor/fx2_sensor_device.h"
#include "driver/sensor/vendor_requests.h"
#include "platform/clock.h"

namespace driver {

namespace {

constexpr int kReadAttempts = 3;
// Values of the first byte of the frame status, as passed to WaitFrameStatus.
constexpr std::uint8_t kBusy = 1;
constexpr std::uint8_t kIdle = 0;
// Two estimates this close agree.
constexpr std::int32_t kExposureAgreement = 50;
// Finger-area test of the family: 32 x 64 blocks, threshold 120.
constexpr int kBlockWidth = 32, kBlockHeight = 64, kAreaThreshold = 120;

}  // namespace

// `status` must have room for kStatusSize bytes, as all of them are written even when the read
// fails.
HRESULT Fx2SensorDevice::ReadVendorStatus(std::uint8_t request, std::uint8_t* status) {
  std::fill_n(status, kStatusSize, 0);
  const HRESULT hr = ReadVendor(kVendorRead, request, status, kStatusSize);
  // A failed read leaves a zeroed status: not busy, no finger.
  if (FAILED(hr)) std::fill_n(status, kStatusSize, 0);
  return hr;
}

// Callers pass the first byte of the status they hold, and send this after failed frame reads too.
HRESULT Fx2SensorDevice::SendFrameDone(std::uint8_t status) {
  return WriteVendor(kVendorWrite, kReqFrameDone, 1, 0, &status, 1);
}

// The argument names the state to leave: kBusy waits until the frame is no longer busy, kIdle
// until the byte is no longer 0. There is no time limit; only a change, a failed read or a cancel
// ends the loop. A change wins over a cancel, so true does not mean that nobody cancelled.
bool Fx2SensorDevice::WaitFrameStatus(std::uint8_t busyValue, std::uint8_t* status) {
  for (;;) {
    if (FAILED(ReadVendorStatus(kReqFrameStatus, status))) return false;
    if (status[0] != busyValue) return true;
    if (IsCancelled()) return false;
    Sleep(1);
  }
}

HRESULT Fx2SensorDevice::ReadFrameOnce(GrayImage& target) {
  std::uint32_t moved = 0;
  // In this mode `target` is not cleared here, which is why the callers fill it with 0 before
  // reading.
  if (mode256k_) {
    half_.Fill(0);
    HRESULT hr = ReadBulk(half_.data(), kHalfReadSize, &moved);
    // A short transfer counts as a failure, so that the callers' retry loops try again.
    if (SUCCEEDED(hr) && moved < kHalfReadSize) hr = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    if (SUCCEEDED(hr) && SetInStdBuffer(half_, target) == 0) {
      WriteLog("[%s(%d)]SetInStdBuffer failed. (%d, %dx%d)\n", __func__, __LINE__, static_cast<int>(half_.size()),
               target.width(), target.height());
    }
    return hr;
  }
  target.Fill(0);
  HRESULT hr = ReadBulk(target.data(), kRawReadSize, &moved);
  // The frame's pixels must all have come; the rest of the transfer is padding.
  if (SUCCEEDED(hr) && moved < target.size()) hr = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  return hr;
}

// 60 percent of the normal value, rounded, but at least 25: 100 gives 60, while 33 gives 20 and so
// 25.
std::int32_t Fx2SensorDevice::MinimumExposure() const {
  return std::max((normalValue_ * 60 + 50) / 100, 25);
}
// Four times the normal value, at most 999: 100 gives 400, while 300 gives 1200 and so 999.
std::int32_t Fx2SensorDevice::MaximumExposure() const {
  return std::min((normalValue_ * 400 + 50) / 100, 999);
}

void Fx2SensorDevice::InitPreProcessor(std::int32_t) {
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  SetBacklight(1);
  std::array<std::uint8_t, 64> status{};
  const HRESULT ready = ReadVendorStatus(kReqBackgroundStatus, status.data());
  if (IsCancelled() || FAILED(ready)) {
    // Only the raw buffer is overwritten; backgroundPre_, which GetCompFrame uses, is not touched
    // on this path.
    backgroundRaw_.Fill(255);
    return;
  }
  if (mode256k_) backgroundRaw_.Fill(0);
  // Starts as a failure, so a cancel before the first attempt also skips the model update below.
  HRESULT hr = E_FAIL;
  for (int attempt = 0; attempt < kReadAttempts && !IsCancelled(); ++attempt) {
    hr = ReadFrameOnce(backgroundRaw_);
    if (SUCCEEDED(hr)) break;
  }
  SendFrameDone(status[0]);
  SetBacklight(0);
  // A background that did not arrive would teach the model a black sensor.
  if (SUCCEEDED(hr)) {
    // Flipped before preprocessing, the same order GetCompFrame uses for the finger frames, so
    // that background and finger pixels line up.
    FlipVertically(backgroundRaw_);
    preprocessor_.Preprocess(backgroundRaw_, backgroundPre_);
    background_.Update(backgroundPre_);
  }
  WriteLog("[%s(%d)]DONE\n", __func__, __LINE__);
}

// Leaves the chosen frame in finalRaw_ and the round's first frame in firstRaw_; GetCompFrame
// needs both. Each round estimates an exposure e1 from the first frame, then keeps that frame,
// scales it, or takes a second one and compares the estimates.
std::int32_t Fx2SensorDevice::CaptureValidFinger() {
  std::array<std::uint8_t, 64> status{};
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  const std::int32_t minimum = MinimumExposure(), maximum = MaximumExposure();
  // A reference, so the assignments below carry the exposure over to the next capture.
  std::int32_t& e = exposureValue_;
  while (!IsCancelled()) {
    if (!WaitFrameStatus(kBusy, status.data()) || !TouchBit(status.data())) return 0;

    finalRaw_.Fill(0);
    WriteLog(mode256k_ ? "[%s(%d)]256k size bulk\n" : "[%s(%d)]Normal size bulk\n", __func__, __LINE__);
    if (mode256k_) firstRaw_.Fill(0);
    HRESULT hr = E_FAIL;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
      hr = ReadFrameOnce(firstRaw_);
      if (SUCCEEDED(hr) || IsCancelled()) break;
      Sleep(1);
    }
    // Sent before hr is examined, so the frame is acknowledged whether or not it was read.
    SendFrameDone(status[0]);
    if (FAILED(hr)) {
      WriteLog("[%s(%d)]Fail to send DONE\n", __func__, __LINE__);
      return 0;
    }

    WriteLog("[%s(%d)] Calc exposure for exposureA\n", __func__, __LINE__);
    const std::int32_t e1 = CalculateExposureA(firstRaw_, minimum, maximum, e);
    // Set before the path is chosen, so a kept or scaled frame also leaves the new time in place
    // for later frames.
    SetIntegrationTime(e1, e1);
    const ExposurePath path = ChooseExposurePath(e, e1);
    if (path == ExposurePath::kKeepFrame) {
      WriteLog("[%s(%d)] done (#1, use normal frame)\n", __func__, __LINE__);
      std::copy_n(firstRaw_.data(), std::min(firstRaw_.size(), finalRaw_.size()), finalRaw_.data());
      e = e1;
      break;
    }
    if (path == ExposurePath::kScaleFrame) {
      WriteLog("[%s(%d)] done (#2, use normal frame with compensation)\n", __func__, __LINE__);
      // Needs both the old and the new exposure, so e may only be updated afterwards.
      ScaleDarkness(firstRaw_, finalRaw_, e1, e);
      e = e1;
      break;
    }

    // Second frame, exposed with e1.
    if (!WaitFrameStatus(kBusy, status.data()) || !WaitFrameStatus(kIdle, status.data()) || !TouchBit(status.data())) {
      // A wait also fails on a cancel, which says nothing about the finger and is not logged as a
      // missing touch.
      if (!IsCancelled()) WriteLog("[%s(%d)] No touch sensed!!!\n", __func__, __LINE__);
      return 0;
    }
    if (IsCancelled()) return 0;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
      hr = ReadFrameOnce(finalRaw_);
      if (SUCCEEDED(hr) || IsCancelled()) break;
      // Normal mode refreshes the status between attempts; 256k mode waits once, after the loop.
      if (!mode256k_) WaitFrameStatus(kIdle, status.data());
    }
    if (mode256k_) WaitFrameStatus(kIdle, status.data());
    SendFrameDone(status[0]);
    if (FAILED(hr)) return 0;

    WriteLog("[%s(%d)]Calc exposure for exposureA2\n", __func__, __LINE__);
    const std::int32_t e2 = CalculateExposureA(finalRaw_, minimum, maximum, e);
    // With e1 = 300, e2 = 340 is close enough. e2 = 350 differs by 50, so a new round starts with
    // e set to 300 and fresh frames.
    if (std::abs(e1 - e2) >= kExposureAgreement) {
      e = e1;
      continue;
    }
    // Here e is still the exposure from before this round, so the test asks whether the time was
    // shortened; assigning e1 earlier would make it always false.
    if (e1 < e) {
      const int m = NormaliseFromDarkest(finalRaw_);
      if (m > 0) WriteLog("[%s(%d)] normalize (min: %d)\n", __func__, __LINE__, m);
    }
    e = e1;
    WriteLog("[%s(%d)] done (#4)\n", __func__, __LINE__);
    break;
  }
  const bool valid = FingerAreaValid();
  WriteLog("[%s(%d)]Valide finger (%s)\n", __func__, __LINE__, valid ? "true" : "false");
  return valid ? 1 : 0;
}

bool Fx2SensorDevice::FingerAreaValid() {
  return CheckFingerArea(finalRaw_, finalRaw_, average_, edge_, blockCounters_, kBlockWidth, kBlockHeight, kRawWidth,
                         kRawHeight, kAreaThreshold, nullptr);
}

// Call it once per capture: the raw frames are flipped in place, so a second call would start from
// frames already turned. A cancel returns 1 and leaves the destination untouched; otherwise the
// result is the tick count.
std::int32_t Fx2SensorDevice::GetCompFrame(std::uint8_t* destination, std::int32_t width, std::int32_t height) {
  if (IsCancelled()) return 1;
  WriteLog("[%s(%d)] IN\n", __func__, __LINE__);
  FlipVertically(finalRaw_);
  preprocessor_.Preprocess(finalRaw_, finalPre_);
  FlipVertically(firstRaw_);
  preprocessor_.Preprocess(firstRaw_, firstPre_);

  working_.Create(finalPre_.width(), finalPre_.height());
  CompensationParams params;
  params.rampCentre = firstPre_.width() / 2;
  // backgroundPre_ is filled by InitPreProcessor, which therefore has to succeed before this gives
  // a meaningful result.
  compensator_.CompensateFrame(backgroundPre_, firstPre_, finalPre_, working_, firstPre_.height(), firstPre_.width(),
                               params);

  // Turned: row i, column j becomes row j, column i.
  compensated_.Create(working_.height(), working_.width());
  // Width and height swap: a 300 wide, 200 high frame becomes 200 wide and 300 high, and the pixel
  // at row 10, column 20 moves to row 20, column 10.
  for (int i = 0; i < working_.height(); ++i) {
    const std::uint8_t* src = working_.row(i);
    for (int j = 0; j < working_.width(); ++j) compensated_.row(j)[i] = src[j];
  }

  // The centre window; a destination larger than the frame gets what there is.
  if (destination != nullptr && width > 0 && height > 0) {
    // For 300 rows, a height of 200 gives top = 50 and rows 50 to 249. A height of 400 gives -50,
    // raised to 0, and only 300 rows are copied.
    const int top = std::max((compensated_.height() - height) / 2, 0);
    const int left = std::max((compensated_.width() - width) / 2, 0);
    const int rows = std::min(height, compensated_.height() - top);
    const int columns = std::min(width, compensated_.width() - left);
    // Destination rows are `width` bytes apart even when fewer columns are copied; bytes outside
    // the copied window keep what the caller put there.
    for (int i = 0; i < rows; ++i)
      std::copy_n(compensated_.row(top + i) + left, columns,
                  destination + static_cast<std::size_t>(i) * static_cast<std::size_t>(width));
  }
  return static_cast<std::int32_t>(GetTickCount());
}

}  // namespace driver
