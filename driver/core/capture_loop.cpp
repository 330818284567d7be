// The capture thread of one accepted request: waits for a finger, captures,
// compensates and checks liveness, fills the payload and completes the
// request. The payload pointer and the cancellation flag are the only state
// other threads change under it.
//
// A run goes through its phases in order; each phase either hands over to
// the next or ends the run early, and every run ends with the completion:
//   Accept    the payload is there and its parameters were not refused
//   Prepare   capturing started, the buffer sized (probe or record frame),
//             cancellation before sensing
//   Sense     polling for a touch
//   Capture   the image, its compensation and the liveness check
//   Verdict   sensor status, reject detail and record size in the payload
//   Complete  the WinBio result and the request's completion
// Every log line carries "CaptureLoop" as the function name.
#include "driver/core/biometric_device.h"
#include "driver/core/capture_payload.h"
#include "driver/core/touch_polling.h"
#include "driver/diag/log.h"
#include "platform/clock.h"
#include "platform/record_layout.h"

namespace driver {

namespace {

namespace cd = platform::capture_data;

constexpr std::uint32_t kMaxTimeoutSeconds = 36000;
constexpr DWORD kBacklightSettleMs = 50;
constexpr WINBIO_REJECT_DETAIL kSpoofRejectDetail = 0x01000000;
constexpr const char* fn = "CaptureLoop";

std::uint8_t* Bytes(WINBIO_CAPTURE_DATA* payload) {
  return reinterpret_cast<std::uint8_t*>(payload);
}

int MsSince(DWORD start) {
  return static_cast<int>(GetTickCount() - start);
}

}  // namespace

// The state of one run, shared by its phases.
class CaptureRun {
 public:
  explicit CaptureRun(CBiometricDevice& device)
      : d_(device),
        self_(LogAddress(&device)),
        payload_(device.m_CaptureParams.CaptureData.load()),
        // Without a sensor family object every reading takes the interface's
        // defaults: no finger, no image, not live.
        sensor_(device.m_pDevice != nullptr ? device.m_pDevice.get() : &absent_) {}

  DWORD Run() {
    WriteLog("[%s(%d)] IN (device=%p, param=%p)\n", fn, __LINE__, static_cast<void*>(&d_),
             static_cast<void*>(&d_.m_CaptureParams));
    if (Accept() && Prepare() && Sense()) {
      Capture();
      Verdict();
    }
    Complete();
    d_.FinishCapturing();
    WriteLog("[%s(%d)](%X)OUT\n", fn, __LINE__, self_);
    return 0;
  }

 private:
  bool Cancelled() const { return d_.m_bCancelCapturing != 0; }
  // A request completed under the thread by a reset, release or
  // cancellation takes its payload with it.
  bool Abandoned() const { return d_.m_CaptureParams.CaptureData.load() == nullptr; }

  bool Accept() {
    if (payload_ == nullptr) {
      WriteLog("[%s(%d)](%X)breaking out - null parameter\n", fn, __LINE__, self_);
      hr_ = E_INVALIDARG;
      return false;
    }
    payloadSize_ = platform::LoadLe32(Bytes(payload_) + cd::kPayloadSize);
    const auto rejected = static_cast<HRESULT>(platform::LoadLe32(Bytes(payload_) + cd::kWinBioHresult));
    if (FAILED(rejected)) {
      hr_ = rejected;
      return false;
    }
    return true;
  }

  bool Prepare() {
    StartCapturing();
    if (!SizeBuffer()) return false;
    if (Cancelled()) {
      WriteLog("[%s(%d)](%X)canceld\n", fn, __LINE__, self_);
      hr_ = WINBIO_E_CANCELED;
      return false;
    }
    if (!probe_) {
      record_ = SetDefaultBir(Bytes(payload_) + cd::kBir, sizes_.bir, sizes_.record, width_, height_);
      WriteLog("[%s(%d)](%X)sensing finger(pAnsi381Record=0x%X)\n", fn, __LINE__, self_, LogAddress(record_));
    }
    return true;
  }

  // The load thread waits, suspended, until a touch is found.
  void StartCapturing() {
    d_.m_bCapturing = 1;
    d_.m_LoadThread = std::make_unique<CaptureLoadThread>(d_.m_bCapturing);
    sensor_->InitCapturing();
    std::uint32_t& timeout = d_.m_CaptureParams.TimeoutSeconds;
    if (timeout > kMaxTimeoutSeconds) timeout = kMaxTimeoutSeconds;
  }

  // A payload of the header alone asks for a probe; any other must hold the
  // whole record.
  bool SizeBuffer() {
    width_ = sensor_->GetImageWidth();
    height_ = sensor_->GetImageHeight();
    sizes_ = CaptureSizes::For(width_, height_);
    WriteLog("[%s(%d)](%X)CaptureData (payload=%lu, bir=%lu)\n", fn, __LINE__, self_,
             static_cast<unsigned long>(payloadSize_), static_cast<unsigned long>(sizes_.bir));
    if (payloadSize_ == kCaptureHeaderSize) {
      WriteLog("[%s(%d)](%X)testing capture if PayloadSize == sizeof(WINBIO_CAPTURE_DATA)\n", fn, __LINE__, self_);
      probe_ = true;
    } else if (payloadSize_ < sizes_.required) {
      WriteLog("[%s(%d)](%X)breaking out - invalid buffer (%lu/%lu)\n", fn, __LINE__, self_,
               static_cast<unsigned long>(payloadSize_), static_cast<unsigned long>(sizes_.bir));
      hr_ = WINBIO_E_BAD_CAPTURE;
      return false;
    }
    return true;
  }

  bool Sense() {
    const PollSchedule schedule = PollSchedule::For(sensor_->GetPollingFreq(), d_.m_CaptureParams.TimeoutSeconds);
    const std::int32_t touchCount = sensor_->GetTouchChkCnt();
    WriteLog("[%s(%d)]MAX_TRIES=%d, interval=%d\n", fn, __LINE__, static_cast<int>(schedule.maxTries),
             schedule.interval);
    const DWORD sensingStart = GetTickCount();
    sensor_->PrepareCapturing();
    std::int32_t deviceType = 0;
    const HRESULT typeResult = sensor_->GetDeviceType(&deviceType);
    if (typeResult == E_FAIL) deviceType = 0;
    TouchDetector detector{touchCount, !(typeResult != E_FAIL && deviceType == kDeviceTypePacket)};
    Poll(schedule, deviceType, detector);
    sensor_->SetBacklight(0);

    if (Cancelled()) {
      WriteLog("[%s(%d)](%X)canceld\n", fn, __LINE__, self_);
      hr_ = WINBIO_E_CANCELED;
      return false;
    }
    d_.m_LoadThread->Resume();
    WriteLog("[%s(%d)](%X)Sensing %d ms\n", fn, __LINE__, self_, MsSince(sensingStart));
    return true;
  }

  // Polls until a touch, the time limit, a cancellation or the request's
  // end: an orphaned thread waiting hours for a finger would hold off every
  // later capture request.
  void Poll(const PollSchedule& schedule, std::int32_t deviceType, TouchDetector& detector) {
    bool noFingerSeen = false;
    for (std::int64_t i = 0; i < schedule.maxTries && !Cancelled() && !Abandoned(); ++i) {
      WriteLog("[%s(%d)]\n", fn, __LINE__);
      const bool fingerOn = sensor_->IsTouchOn() != 0;
      WriteLog("[%s(%d)] (%d) bFingerOnCur=%d, bFingerOnPrev=%d, nFingerOnCnt=%d\n", fn, __LINE__, deviceType,
               fingerOn ? 1 : 0, detector.fingerOnPrev ? 1 : 0, detector.fingerOnCount);
      if (Cancelled()) break;
      found_ = detector.Reading(fingerOn);
      if (!fingerOn && !noFingerSeen) {
        sensor_->InitPreProcessor(0);
        noFingerSeen = true;
      }
      Sleep(static_cast<DWORD>(schedule.interval));
      if (const int indicator = schedule.IndicatorAt(i); indicator >= 0) sensor_->SetIndicator(indicator);
      if (found_) break;
    }
  }

  void Capture() {
    if (!found_) {
      WriteLog("[%s(%d)](%X)WINBIO_E_CANCELED\n", fn, __LINE__, self_);
      hr_ = WINBIO_E_CANCELED;
      poorQuality_ = true;
    } else {
      WriteLog("[%s(%d)](%X)Backlight on\n", fn, __LINE__, self_);
      Sleep(kBacklightSettleMs);
      sensor_->SetBacklight(1);
      TakeImage();
    }
    sensor_->SetBacklight(0);
    d_.m_LoadThread->Suspend();
    d_.m_bCapturing = 0;
  }

  void TakeImage() {
    DWORD stepStart = GetTickCount();
    if (sensor_->CaptureValidFinger() == 0) {
      WriteLog("[%s(%d)](%X)WINBIO_E_BAD_CAPTURE\n", fn, __LINE__, self_);
      hr_ = WINBIO_E_BAD_CAPTURE;
      poorQuality_ = true;
      return;
    }
    WriteLog("[%s(%d)](%X)Cap %d ms\n", fn, __LINE__, self_, MsSince(stepStart));
    hr_ = S_OK;
    if (probe_) return;
    stepStart = GetTickCount();
    sensor_->GetCompFrame(record_ + kImageAfterFingerHeader, width_, height_);
    WriteLog("[%s(%d)](%X)Comp %d ms\n", fn, __LINE__, self_, MsSince(stepStart));
    stepStart = GetTickCount();
    hr_ = sensor_->CheckLiveness();
    WriteLog("[%s(%d)](%X)LFD %d ms (hr=0x%X)\n", fn, __LINE__, self_, MsSince(stepStart), hr_);
    live_ = hr_ == S_OK;
  }

  void Verdict() {
    if (Cancelled()) {
      sensor_->StopCapture();
      WriteLog("[%s(%d)](%X)Canceled\n", fn, __LINE__, self_);
      hr_ = WINBIO_E_CANCELED;
      return;
    }
    if (Abandoned()) {
      WriteLog("[%s(%d)](%X)failed - WINBIO_E_CANCELED\n", fn, __LINE__, self_);
      hr_ = WINBIO_E_CANCELED;
      return;
    }
    WINBIO_SENSOR_STATUS status = WINBIO_SENSOR_REJECT;
    WINBIO_REJECT_DETAIL detail = kSpoofRejectDetail;
    if (live_) {
      WriteLog("[%s(%d)](%X)Accepted\n", fn, __LINE__, self_);
      status = WINBIO_SENSOR_ACCEPT;
      detail = 0;
    } else if (poorQuality_) {
      WriteLog("[%s(%d)](%X)Rejected for Poor Quality\n", fn, __LINE__, self_);
      detail = WINBIO_FP_POOR_QUALITY;
    } else {
      WriteLog("[%s(%d)](%X)Rejected for Spoof finger\n", fn, __LINE__, self_);
    }
    platform::StoreLe32(Bytes(payload_) + cd::kSensorStatus, status);
    platform::StoreLe32(Bytes(payload_) + cd::kRejectDetail, detail);
    platform::StoreLe32(Bytes(payload_) + cd::kBirSize, sizes_.bir);
  }

  void Complete() {
    WriteLog("[%s(%d)](%X) captureParams->CaptureData=0x%X\n", fn, __LINE__, self_,
             LogAddress(d_.m_CaptureParams.CaptureData.load()));
    if (Cancelled()) {
      d_.SetBusy(false);
      d_.CompletePendingRequest(hr_, 0);
    } else if (payload_ == nullptr) {
      WriteLog("[%s(%d)](%X)done. NULL parameters\n", fn, __LINE__, self_);
      d_.SetBusy(false);
      d_.CompletePendingRequest(hr_, 0);
    } else if (Abandoned()) {
      d_.SetBusy(false);
    } else {
      WriteLog("[%s(%d)](%X) %d, %d, hr=0x%X\n", fn, __LINE__, self_, static_cast<int>(payloadSize_),
               static_cast<int>(kCaptureHeaderSize), hr_);
      if (payloadSize_ >= kCaptureHeaderSize) {
        platform::StoreLe32(Bytes(payload_) + cd::kWinBioHresult, static_cast<std::uint32_t>(hr_));
      } else {
        d_.m_CaptureParams.Hresult = hr_;
      }
      WriteLog("[%s(%d)](%X)done. (0x%x)\n", fn, __LINE__, self_, d_.m_CaptureParams.Hresult);
      d_.SetBusy(false);
      d_.CompletePendingRequest(d_.m_CaptureParams.Hresult, payloadSize_);
    }
  }

  CBiometricDevice& d_;
  const unsigned self_;
  WINBIO_CAPTURE_DATA* const payload_;
  SensorDevice absent_{nullptr};
  SensorDevice* const sensor_;

  std::uint32_t payloadSize_ = 0;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  CaptureSizes sizes_;
  bool probe_ = false;              // a 24-byte payload: capture without a record
  std::uint8_t* record_ = nullptr;  // the finger image header; null for a probe
  bool found_ = false;
  HRESULT hr_ = S_OK;
  bool live_ = false;
  bool poorQuality_ = false;
};

DWORD CBiometricDevice::CaptureLoop() {
  return CaptureRun(*this).Run();
}

void CBiometricDevice::FinishCapturing() {
  WriteLog("[%s(%d)](%X) IN\n", __func__, __LINE__, LogAddress(this));
  m_bCapturing = 0;
  // The load thread, suspended at this point, is released to see the
  // cleared flag, frees its table and ends; the reset waits for it.
  m_LoadThread.reset();
}

}  // namespace driver
