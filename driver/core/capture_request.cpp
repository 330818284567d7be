// The capture request: acceptance of the one pending request, its checks and
// the start of its capture thread.
//
// Invariant: while a capture thread exists, m_PendingRequest is either that
// thread's request or null; a new request is accepted only after the previous
// thread has ended.
#include <cstring>

#include "driver/core/biometric_device.h"
#include "driver/core/capture_payload.h"
#include "driver/core/logged_lock.h"
#include "driver/core/request_params.h"
#include "driver/diag/log.h"
#include "platform/clock.h"
#include "platform/record_layout.h"

namespace driver {

namespace {

namespace cd = platform::capture_data;

constexpr std::uint32_t kCaptureTimeoutSeconds = 36000;
constexpr std::uint8_t kKnownPurposes = WINBIO_PURPOSE_VERIFY | WINBIO_PURPOSE_IDENTIFY | WINBIO_PURPOSE_ENROLL |
                                        WINBIO_PURPOSE_ENROLL_FOR_VERIFICATION |
                                        WINBIO_PURPOSE_ENROLL_FOR_IDENTIFICATION | WINBIO_PURPOSE_AUDIT;
constexpr DWORD kClearRxSettleMs = 10;

// The parameter check: the WinBio error of the first unsupported field.
HRESULT CheckCaptureParameters(const std::uint8_t* input) {
  WINBIO_CAPTURE_PARAMETERS p{};
  std::memcpy(&p, input, sizeof p);
  if ((p.Purpose & kKnownPurposes) == 0) {
    WriteLog("[%s(%d)]WINBIO_E_UNSUPPORTED_PURPOSE\n", "OnCaptureData", __LINE__);
    return WINBIO_E_UNSUPPORTED_PURPOSE;
  }
  if (p.Format.Owner != WINBIO_ANSI_381_FORMAT_OWNER || p.Format.Type != WINBIO_ANSI_381_FORMAT_TYPE) {
    WriteLog("[%s(%d)]WINBIO_E_UNSUPPORTED_DATA_FORMAT\n", "OnCaptureData", __LINE__);
    return WINBIO_E_UNSUPPORTED_DATA_FORMAT;
  }
  if (p.Flags != WINBIO_DATA_FLAG_RAW) {
    WriteLog("[%s(%d)]WINBIO_E_UNSUPPORTED_DATA_TYPE\n", "OnCaptureData", __LINE__);
    return WINBIO_E_UNSUPPORTED_DATA_TYPE;
  }
  return S_OK;
}

}  // namespace

void CBiometricDevice::OnCaptureData(IWDFIoRequest* request) {
  WriteLog("[%s(%d)](%X) IN\n", __func__, __LINE__, LogAddress(this));
  if (AcceptCaptureRequest(request)) WriteLog("[%s(%d)](%X) OUT\n", __func__, __LINE__, LogAddress(this));
}

bool CBiometricDevice::AcceptCaptureRequest(IWDFIoRequest* request) {
  // Logged as part of OnCaptureData.
  const char* const fn = "OnCaptureData";
  // The cancellation flag is cleared only once this request is accepted: a
  // request turned away must not undo the cancellation of the one pending.
  LoggedLock lock(m_RequestLock, fn);
  WriteLog("[%s(%d)]requestPending=%d\n", fn, __LINE__, 0);

  // The previous capture thread may outlive its request (reset, release):
  // wait for it outside the lock, then look again.
  while (m_PendingRequest == nullptr && m_hCaptureThread != nullptr) {
    std::shared_ptr<platform::WorkerThread> previous = m_hCaptureThread;
    lock.Unlocked([&] { previous->Wait(INFINITE); });
    if (m_hCaptureThread == previous) m_hCaptureThread.reset();
  }

  if (m_bReleasing) {
    WriteLog("[%s(%d)](%X) failed (hardware released)\n", fn, __LINE__, LogAddress(this));
    request->Complete(HRESULT_FROM_WIN32(ERROR_CANCELLED));
    return false;
  }
  const bool otherPending = m_PendingRequest != nullptr;
  if (!otherPending) {
    m_PendingRequest = request;
    request->MarkCancelable(this);
    WriteLog("[%s(%d)](%X) Setting completion callback: 0x%x\n", fn, __LINE__, LogAddress(this),
             LogAddress(static_cast<IRequestCallbackRequestCompletion*>(this)));
    request->SetCompletionCallback(this, nullptr);
    // Cancelled before it could be marked: OnCancel ran inside MarkCancelable
    // and has completed it.
    if (m_PendingRequest != request) return false;
  }
  WriteLog("[%s(%d)]requestPending=%d\n", fn, __LINE__, otherPending ? 1 : 0);
  if (otherPending) {
    request->Complete(WINBIO_E_DATA_COLLECTION_IN_PROGRESS);
    return false;
  }

  WaitWhileBusy(fn);
  WriteLog("[%s(%d)](%X) SetBusy=TRUE\n", fn, __LINE__, LogAddress(this));
  SetBusy(true);

  const IoRequestParams params = GetIoRequestParams(request);
  auto failEarly = [&](HRESULT hr, std::size_t information) {
    CompletePendingRequest(hr, information);
    WriteLog("[%s(%d)](%X) SetBusy=FALSE\n", fn, __LINE__, LogAddress(this));
    SetBusy(false);
    return false;
  };
  if (params.input == nullptr || params.inputSize < sizeof(WINBIO_CAPTURE_PARAMETERS)) {
    WriteLog("[%s(%d)]failed (Invalid argument(s))\n", fn, __LINE__);
    return failEarly(E_INVALIDARG, 0);
  }
  if (params.output == nullptr || params.outputSize < sizeof(std::uint32_t)) {
    WriteLog("[%s(%d)]failed (Output buffer NULL or too small to return size information)\n", fn, __LINE__);
    return failEarly(E_INVALIDARG, 0);
  }

  SensorDevice* sensor = m_pDevice.get();
  if (sensor != nullptr) {
    sensor->ClearRxBuffer();
    Sleep(kClearRxSettleMs);
  }

  const std::int32_t width = sensor != nullptr ? sensor->GetImageWidth() : 0;
  const std::int32_t height = sensor != nullptr ? sensor->GetImageHeight() : 0;
  const CaptureSizes sizes = CaptureSizes::For(width, height);
  auto* out = static_cast<std::uint8_t*>(params.output);
  if (params.outputSize < kCaptureHeaderSize) {
    platform::StoreLe32(out + cd::kPayloadSize, sizes.required);
    WriteLog("[%s(%d)]failed (Buffer too small - must be at least %lu, but %lu)\n", fn, __LINE__,
             static_cast<unsigned long>(sizes.required), static_cast<unsigned long>(params.outputSize));
    return failEarly(S_OK, sizeof(std::uint32_t));
  }

  WriteLog("[%s(%d)](%X) outputBufferSize = %lu\n", fn, __LINE__, LogAddress(this),
           static_cast<unsigned long>(params.outputSize));
  platform::StoreLe32(out + cd::kPayloadSize, static_cast<std::uint32_t>(params.outputSize));
  platform::StoreLe32(out + cd::kWinBioHresult, static_cast<std::uint32_t>(S_OK));
  platform::StoreLe32(out + cd::kSensorStatus, WINBIO_SENSOR_FAILURE);
  platform::StoreLe32(out + cd::kRejectDetail, 0);
  platform::StoreLe32(out + cd::kBirSize, 0);
  m_CaptureParams.Hresult = S_OK;

  const HRESULT check = CheckCaptureParameters(static_cast<const std::uint8_t*>(params.input));
  if (FAILED(check)) platform::StoreLe32(out + cd::kWinBioHresult, static_cast<std::uint32_t>(check));

  m_CaptureParams.CaptureData = reinterpret_cast<WINBIO_CAPTURE_DATA*>(out);
  m_CaptureParams.TimeoutSeconds = kCaptureTimeoutSeconds;
  // The thread is started before the lock is left, so that no other request
  // can slip in between acceptance and the thread that will complete it.
  IWDFMemory* outputMemory = nullptr;
  request->GetOutputMemory(&outputMemory);
  StartCaptureThread(outputMemory);
  return true;
}

void CBiometricDevice::StartCaptureThread(IWDFMemory* outputMemory) {
  // The thread holds the output memory until it ends: a request completed
  // under it by a reset or release must not take the buffer away while the
  // thread may still be writing.
  std::shared_ptr<IWDFMemory> memory(outputMemory, [](IWDFMemory* m) {
    if (m != nullptr) m->Release();
  });
  m_hCaptureThread = std::make_shared<platform::WorkerThread>([this, memory] { return CaptureLoop(); });
}

void CBiometricDevice::JoinCaptureThread() {
  std::shared_ptr<platform::WorkerThread> thread;
  {
    std::lock_guard<platform::CriticalSection> lock(m_RequestLock);
    thread = m_hCaptureThread;
  }
  if (thread == nullptr) return;
  thread->Wait(INFINITE);
  std::lock_guard<platform::CriticalSection> lock(m_RequestLock);
  if (m_hCaptureThread == thread) m_hCaptureThread.reset();
}

}  // namespace driver
