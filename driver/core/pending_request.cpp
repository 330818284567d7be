// The one pending capture request: busy state, completion and cancellation.
//
// m_RequestLock guards m_PendingRequest and the payload pointer. SetBusy never
// takes it, so the capture thread can always signal the busy event that
// OnCancel waits for while holding the lock.
#include <mutex>

#include "driver/core/biometric_device.h"
#include "driver/diag/log.h"
#include "platform/record_layout.h"

namespace driver {

namespace {

constexpr std::size_t kCaptureHeaderSize = platform::capture_data::kHeaderSize;

}  // namespace

void CBiometricDevice::SetBusy(bool isBusy) {
  WriteLog("[%s(%d)](%X) IN(isBusy=%d,m_bCancelCapturing=%d)\n", __func__, __LINE__, LogAddress(this), isBusy ? 1 : 0,
           static_cast<int>(m_bCancelCapturing.load()));
  if (isBusy) {
    m_bCancelCapturing = 0;
    m_CurrentSensorStatus = WINBIO_SENSOR_BUSY;
    platform::EventPtr event = platform::Event::Create(platform::Event::Reset::Manual, false);
    WriteLog("[%s(%d)](%X) Create Event(0x%X)\n", __func__, __LINE__, LogAddress(this), LogAddress(event.get()));
    // A leftover event is dropped (its waiters hold their own reference).
    m_hBusyEvent.Put(std::move(event));
  } else {
    // Ready before the event is signalled: a status query that waited for
    // the capture must not read the busy state it waited out.
    m_CurrentSensorStatus = WINBIO_SENSOR_READY;
    if (platform::EventPtr event = m_hBusyEvent.Take()) {
      WriteLog("[%s(%d)](%X) Set Event(0x%X)\n", __func__, __LINE__, LogAddress(this), LogAddress(event.get()));
      event->Set();
    }
  }
  WriteLog("[%s(%d)](%X) DONE\n", __func__, __LINE__, LogAddress(this));
}

void CBiometricDevice::WaitWhileBusy(const char* caller) {
  if (platform::EventPtr busy = m_hBusyEvent.Get()) {
    WriteLog("[%s(%d)](%X) WaitForSingleObject(0x%X)\n", caller, __LINE__, LogAddress(this), LogAddress(busy.get()));
    const DWORD result = busy->Wait(INFINITE);
    WriteLog("[%s(%d)](%X) WaitForSingleObject(dwResult=%d)\n", caller, __LINE__, LogAddress(this),
             static_cast<int>(result));
  }
}

void CBiometricDevice::CompletePendingRequest(HRESULT hr, std::size_t information) {
  {
    // The pending request is read for the log under the lock as well.
    std::lock_guard<platform::CriticalSection> lock(m_RequestLock);
    WriteLog("[%s(%d)](%X) IN(0x%x,m_PendingRequest=0x%X)\n", __func__, __LINE__, LogAddress(this), hr,
             LogAddress(m_PendingRequest));
    WriteLog("[%s(%d)](%X)EnterCriticalSection\n", __func__, __LINE__, LogAddress(this));
    // An aborted unmark means OnCancel runs for the request and completes it.
    if (m_PendingRequest != nullptr &&
        m_PendingRequest->UnmarkCancelable() != HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED)) {
      m_PendingRequest->SetInformation(information);
      WINBIO_CAPTURE_DATA* payload = m_CaptureParams.CaptureData.load();
      if (payload != nullptr && information >= kCaptureHeaderSize) {
        WriteLog("[%s(%d)](%X) WinBioHresult = 0x%x\n", __func__, __LINE__, LogAddress(this), payload->WinBioHresult);
      }
      m_PendingRequest->Complete(hr);
      m_PendingRequest = nullptr;
      m_CaptureParams.CaptureData = nullptr;
      WriteLog("[%s(%d)] m_PendingRequest complete (0x%x)\n", __func__, __LINE__, hr);
    }
    WriteLog("[%s(%d)](%X)LeaveCriticalSection\n", __func__, __LINE__, LogAddress(this));
  }
  WriteLog("[%s(%d)](%X) DONE\n", __func__, __LINE__, LogAddress(this));
}

void CBiometricDevice::OnCancel(IWDFIoRequest* request) {
  WriteLog("[%s(%d)](%X) IN\n", __func__, __LINE__, LogAddress(this));
  WriteLog("[%s(%d)](%X)EnterCriticalSection\n", __func__, __LINE__, LogAddress(this));
  {
    std::lock_guard<platform::CriticalSection> lock(m_RequestLock);
    if (request != m_PendingRequest && request != nullptr) {
      WriteLog("[%s(%d)](%X) failed (Cancelled request does not match pending request)\n", __func__, __LINE__,
               LogAddress(this));
      request->Complete(WINBIO_E_CANCELED);
    }
    if (m_PendingRequest == nullptr) {
      WriteLog("[%s(%d)](%X) failed (Pending request is NULL)\n", __func__, __LINE__, LogAddress(this));
    } else {
      m_bCancelCapturing = 1;
      WaitWhileBusy(__func__);
      if (WINBIO_CAPTURE_DATA* payload = m_CaptureParams.CaptureData.load()) {
        WriteLog("[%s(%d)](%X) setting WinBioHresult\n", __func__, __LINE__, LogAddress(this));
        m_PendingRequest->SetInformation(kCaptureHeaderSize);
        payload->WinBioHresult = WINBIO_E_CANCELED;
      }
      m_PendingRequest->Complete(HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED));
      m_PendingRequest = nullptr;
      m_CaptureParams.CaptureData = nullptr;
    }
    WriteLog("[%s(%d)](%X)LeaveCriticalSection\n", __func__, __LINE__, LogAddress(this));
  }
  WriteLog("[%s(%d)](%X) OUT\n", __func__, __LINE__, LogAddress(this));
}

void CBiometricDevice::OnCompletion(IWDFIoRequest* request, IWDFIoTarget*, IWDFRequestCompletionParams* params, void*) {
  WriteLog("[OnCompletion] FxRequest = %p\n", static_cast<void*>(request));
  const HRESULT status = params != nullptr ? params->GetCompletionStatus() : S_OK;
  WriteLog("OnCompletion canceling capture...\n");
  {
    std::lock_guard<platform::CriticalSection> lock(m_RequestLock);
    // Only the request this notice is about: a later pending request and
    // its capture are not touched.
    if (m_PendingRequest != nullptr && m_PendingRequest == request) {
      if (m_hCaptureThread != nullptr) m_bCancelCapturing = 1;
      m_PendingRequest = nullptr;
      m_CaptureParams.CaptureData = nullptr;
    }
  }
  WriteLog("OnCompletion (0x%x)\n", status);
  if (request != nullptr) request->DeleteWdfObject();
  WriteLog("OnCompletion done.\n");
}

}  // namespace driver
