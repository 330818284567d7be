// The capture thread of one accepted request: waits for a finger, captures,
// compensates and checks liveness, fills the payload and completes the
// request. The payload pointer and the cancellation flag are the only state
// other threads change under it.
#include "driver/core/biometric_device.h"
#include "driver/core/capture_payload.h"
#include "driver/diag/log.h"
#include "platform/clock.h"

namespace driver {

namespace {

constexpr std::uint32_t kMaxTimeoutSeconds = 36000;
constexpr DWORD kBacklightSettleMs = 50;
constexpr WINBIO_REJECT_DETAIL kSpoofRejectDetail = 0x01000000;
constexpr std::size_t kSensorStatusOffset = 8, kRejectDetailOffset = 12, kCaptureSizeOffset = 16;
constexpr std::size_t kWinBioHresultOffset = 4;
constexpr std::size_t kBirOffset = 20;

// The touch detector: a finger must be seen on touchCount consecutive polls,
// and a finger already there when polling starts counts only on a sensor
// that tells a new touch from a resting finger itself.
struct TouchDetector {
  std::int32_t touchCount;
  bool fingerOnPrev;
  std::int32_t fingerOnCount = 0;

  // Returns true when this reading completes a touch.
  bool Reading(bool fingerOn) {
    if (!fingerOn) {
      fingerOnPrev = false;
      fingerOnCount = 0;
      return false;
    }
    if (fingerOnPrev) {
      fingerOnCount = 0;  // the resting finger must first be lifted
      return false;
    }
    if (fingerOnCount + 1 >= touchCount) {
      fingerOnCount = 0;
      return true;
    }
    ++fingerOnCount;
    return false;
  }
};

std::uint8_t* Bytes(WINBIO_CAPTURE_DATA* payload) {
  return reinterpret_cast<std::uint8_t*>(payload);
}

}  // namespace

DWORD CBiometricDevice::CaptureLoop() {
  const char* const fn = "CaptureLoop";
  const unsigned self = LogAddress(this);
  WINBIO_CAPTURE_DATA* const payload = m_CaptureParams.CaptureData.load();
  WriteLog("[%s(%d)] IN (device=%p, param=%p)\n", fn, __LINE__, static_cast<void*>(this),
           static_cast<void*>(&m_CaptureParams));
  SensorDevice* const sensor = m_pDevice.get();
  HRESULT hr = S_OK;
  bool live = false;
  bool poorQuality = false;
  std::uint32_t payloadSize = 0;

  // Runs the sensing and capture; returns false when the run ends before
  // the verdict (hr is then the outcome).
  auto run = [&]() -> bool {
    if (payload == nullptr) {
      WriteLog("[%s(%d)](%X)breaking out - null parameter\n", fn, __LINE__, self);
      hr = E_INVALIDARG;
      return false;
    }
    payloadSize = LoadLe32(Bytes(payload));
    const auto rejected = static_cast<HRESULT>(LoadLe32(Bytes(payload) + kWinBioHresultOffset));
    if (FAILED(rejected)) {
      hr = rejected;
      return false;
    }
    m_bCapturing = 1;
    m_LoadThread = std::make_unique<CaptureLoadThread>(m_bCapturing);
    if (sensor != nullptr) sensor->InitCapturing();

    if (m_CaptureParams.TimeoutSeconds > kMaxTimeoutSeconds) m_CaptureParams.TimeoutSeconds = kMaxTimeoutSeconds;
    const std::int32_t width = sensor != nullptr ? sensor->GetImageWidth() : 0;
    const std::int32_t height = sensor != nullptr ? sensor->GetImageHeight() : 0;
    const CaptureSizes sizes = CaptureSizes::For(width, height);
    WriteLog("[%s(%d)](%X)CaptureData (payload=%lu, bir=%lu)\n", fn, __LINE__, self,
             static_cast<unsigned long>(payloadSize), static_cast<unsigned long>(sizes.bir));
    bool probe = false;
    if (payloadSize == kCaptureHeaderSize) {
      WriteLog("[%s(%d)](%X)testing capture if PayloadSize == sizeof(WINBIO_CAPTURE_DATA)\n", fn, __LINE__, self);
      probe = true;
    } else if (payloadSize < sizes.required) {
      WriteLog("[%s(%d)](%X)breaking out - invalid buffer (%lu/%lu)\n", fn, __LINE__, self,
               static_cast<unsigned long>(payloadSize), static_cast<unsigned long>(sizes.bir));
      hr = WINBIO_E_BAD_CAPTURE;
      return false;
    }
    if (m_bCancelCapturing != 0) {
      WriteLog("[%s(%d)](%X)canceld\n", fn, __LINE__, self);
      hr = WINBIO_E_CANCELED;
      return false;
    }
    std::uint8_t* record = nullptr;
    if (!probe) {
      record = SetDefaultBir(Bytes(payload) + kBirOffset, sizes.bir, sizes.record, width, height);
      WriteLog("[%s(%d)](%X)sensing finger(pAnsi381Record=0x%X)\n", fn, __LINE__, self, LogAddress(record));
    }

    const std::int32_t interval = sensor != nullptr ? sensor->GetPollingFreq() : 10;
    const std::int32_t touchCount = sensor != nullptr ? sensor->GetTouchChkCnt() : 2;
    const std::int32_t rate = interval > 0 ? 1000 / interval : 1;
    const std::int64_t maxTries = static_cast<std::int64_t>(m_CaptureParams.TimeoutSeconds) * rate;
    WriteLog("[%s(%d)]MAX_TRIES=%d, interval=%d\n", fn, __LINE__, static_cast<int>(maxTries), interval);
    const DWORD sensingStart = GetTickCount();
    if (sensor != nullptr) sensor->PrepareCapturing();
    std::int32_t deviceType = 0;
    const HRESULT typeResult = sensor != nullptr ? sensor->GetDeviceType(&deviceType) : E_FAIL;
    if (typeResult == E_FAIL) deviceType = 0;
    TouchDetector detector{touchCount, !(typeResult != E_FAIL && deviceType == kDeviceTypePacket)};
    bool noFingerSeen = false;
    bool found = false;

    // A request completed under the thread by a reset or release ends the
    // polling too: an orphaned thread waiting hours for a finger would hold
    // off every later capture request.
    auto abandoned = [&] { return m_CaptureParams.CaptureData.load() == nullptr; };
    for (std::int64_t i = 0; i < maxTries && m_bCancelCapturing == 0 && !abandoned(); ++i) {
      WriteLog("[%s(%d)]\n", fn, __LINE__);
      const bool fingerOn = sensor != nullptr && sensor->IsTouchOn() != 0;
      WriteLog("[%s(%d)] (%d) bFingerOnCur=%d, bFingerOnPrev=%d, nFingerOnCnt=%d\n", fn, __LINE__, deviceType,
               fingerOn ? 1 : 0, detector.fingerOnPrev ? 1 : 0, detector.fingerOnCount);
      if (m_bCancelCapturing != 0) break;
      found = detector.Reading(fingerOn);
      if (!fingerOn && !noFingerSeen) {
        if (sensor != nullptr) sensor->InitPreProcessor(0);
        noFingerSeen = true;
      }
      Sleep(static_cast<DWORD>(interval));
      if (sensor != nullptr) {
        if (i % rate == 0) {
          sensor->SetIndicator(1);
        } else if (i % rate == 1) {
          sensor->SetIndicator(0);
        }
      }
      if (found) break;
    }
    if (sensor != nullptr) sensor->SetBacklight(0);

    if (m_bCancelCapturing != 0) {
      WriteLog("[%s(%d)](%X)canceld\n", fn, __LINE__, self);
      hr = WINBIO_E_CANCELED;
      return false;
    }
    m_LoadThread->Resume();
    WriteLog("[%s(%d)](%X)Sensing %d ms\n", fn, __LINE__, self, static_cast<int>(GetTickCount() - sensingStart));

    if (!found) {
      WriteLog("[%s(%d)](%X)WINBIO_E_CANCELED\n", fn, __LINE__, self);
      hr = WINBIO_E_CANCELED;
      poorQuality = true;
    } else {
      WriteLog("[%s(%d)](%X)Backlight on\n", fn, __LINE__, self);
      Sleep(kBacklightSettleMs);
      if (sensor != nullptr) sensor->SetBacklight(1);
      DWORD stepStart = GetTickCount();
      if (sensor != nullptr && sensor->CaptureValidFinger() != 0) {
        WriteLog("[%s(%d)](%X)Cap %d ms\n", fn, __LINE__, self, static_cast<int>(GetTickCount() - stepStart));
        hr = S_OK;
        if (!probe) {
          stepStart = GetTickCount();
          sensor->GetCompFrame(record + kImageAfterFingerHeader, width, height);
          WriteLog("[%s(%d)](%X)Comp %d ms\n", fn, __LINE__, self, static_cast<int>(GetTickCount() - stepStart));
          stepStart = GetTickCount();
          hr = sensor->CheckLiveness();
          WriteLog("[%s(%d)](%X)LFD %d ms (hr=0x%X)\n", fn, __LINE__, self,
                   static_cast<int>(GetTickCount() - stepStart), hr);
          live = hr == S_OK;
        }
      } else {
        WriteLog("[%s(%d)](%X)WINBIO_E_BAD_CAPTURE\n", fn, __LINE__, self);
        hr = WINBIO_E_BAD_CAPTURE;
        poorQuality = true;
      }
    }
    if (sensor != nullptr) sensor->SetBacklight(0);
    m_LoadThread->Suspend();
    m_bCapturing = 0;

    if (m_bCancelCapturing != 0) {
      if (sensor != nullptr) sensor->StopCapture();
      WriteLog("[%s(%d)](%X)Canceled\n", fn, __LINE__, self);
      hr = WINBIO_E_CANCELED;
    } else if (m_CaptureParams.CaptureData.load() == nullptr) {
      WriteLog("[%s(%d)](%X)failed - WINBIO_E_CANCELED\n", fn, __LINE__, self);
      hr = WINBIO_E_CANCELED;
    } else {
      WINBIO_SENSOR_STATUS status = WINBIO_SENSOR_REJECT;
      WINBIO_REJECT_DETAIL detail = kSpoofRejectDetail;
      if (live) {
        WriteLog("[%s(%d)](%X)Accepted\n", fn, __LINE__, self);
        status = WINBIO_SENSOR_ACCEPT;
        detail = 0;
      } else if (poorQuality) {
        WriteLog("[%s(%d)](%X)Rejected for Poor Quality\n", fn, __LINE__, self);
        detail = WINBIO_FP_POOR_QUALITY;
      } else {
        WriteLog("[%s(%d)](%X)Rejected for Spoof finger\n", fn, __LINE__, self);
      }
      StoreLe32(Bytes(payload) + kSensorStatusOffset, status);
      StoreLe32(Bytes(payload) + kRejectDetailOffset, detail);
      StoreLe32(Bytes(payload) + kCaptureSizeOffset, sizes.bir);
    }
    return true;
  };
  const bool started = run();
  (void)started;

  WriteLog("[%s(%d)](%X) captureParams->CaptureData=0x%X\n", fn, __LINE__, self,
           LogAddress(m_CaptureParams.CaptureData.load()));
  if (m_bCancelCapturing != 0) {
    SetBusy(false);
    CompletePendingRequest(hr, 0);
  } else if (payload == nullptr) {
    WriteLog("[%s(%d)](%X)done. NULL parameters\n", fn, __LINE__, self);
    SetBusy(false);
    CompletePendingRequest(hr, 0);
  } else if (m_CaptureParams.CaptureData.load() == nullptr) {
    SetBusy(false);
  } else {
    WriteLog("[%s(%d)](%X) %d, %d, hr=0x%X\n", fn, __LINE__, self, static_cast<int>(payloadSize),
             static_cast<int>(kCaptureHeaderSize), hr);
    if (payloadSize >= kCaptureHeaderSize) {
      StoreLe32(Bytes(payload) + kWinBioHresultOffset, static_cast<std::uint32_t>(hr));
    } else {
      m_CaptureParams.Hresult = hr;
    }
    WriteLog("[%s(%d)](%X)done. (0x%x)\n", fn, __LINE__, self, m_CaptureParams.Hresult);
    SetBusy(false);
    CompletePendingRequest(m_CaptureParams.Hresult, payloadSize);
  }
  FinishCapturing();
  WriteLog("[%s(%d)](%X)OUT\n", fn, __LINE__, self);
  return 0;
}

void CBiometricDevice::FinishCapturing() {
  WriteLog("[%s(%d)](%X) IN\n", __func__, __LINE__, LogAddress(this));
  m_bCapturing = 0;
  // The load thread, suspended at this point, is released to see the
  // cleared flag, frees its table and ends; the reset waits for it.
  m_LoadThread.reset();
}

}  // namespace driver
