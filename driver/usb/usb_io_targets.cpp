#include "driver/usb/usb_io_targets.h"

#include <algorithm>

#include "driver/diag/log.h"

namespace driver {

namespace {

// Steps of one synchronous transfer, in order.
enum Step : int {
  kCreateRequest,
  kCreateMemory,
  kFormat,
  kSend,
  kGetParams,
  kGetStatus,
  kQueryInterface,
  kStepCount,
};

// Failure lines of one transfer operation, one per step (null: silent).
struct TransferLog {
  const char* lines[kStepCount];
};

constexpr TransferLog kInterruptReadLog{{
    "[%s(%d)] Failed CreateRequest(0x%X)\n",
    "[%s(%d)] Failed CreatePreallocatedWdfMemory(0x%X)\n",
    "[%s(%d)] Failed FormatRequestForRead(0x%X)\n",
    "[%s(%d)] Failed Send(0x%X)\n",
    "[%s(%d)] Failed GetCompletionParams(0x%X)\n",
    "[%s(%d)] Failed GetCompletionStatus(0x%X)\n",
    "[%s(%d)] Failed QueryInterface(0x%X)\n",
}};
constexpr TransferLog kInterruptWriteLog{{
    "[%s(%d)] Failed CreateRequest(0x%X)\n",
    "[%s(%d)] Failed CreatePreallocatedWdfMemory(0x%X)\n",
    "[%s(%d)] Failed FormatRequestForWrite(0x%X)\n",
    "[%s(%d)] Failed Send(0x%X)\n",
    "[%s(%d)] Failed GetCompletionParams(0x%X)\n",
    "[%s(%d)] Failed GetCompletionStatus(0x%X)\n",
    "[%s(%d)] Failed QueryInterface(0x%X)\n",
}};
constexpr TransferLog kControlLog{{
    "[%s(%d)] Failed CreateRequest(0x%X)\n",
    "[%s(%d)] Failed  CreatePreallocatedWdfMemory(0x%X)\n",
    "[%s(%d)] Failed  FormatRequestForControlTransfer(0x%X)\n",
    "[%s(%d)] Failed  Send(0x%X)\n",
    "[%s(%d)] Failed  GetCompletionParams(0x%X)\n",
    "[%s(%d)] Failed  GetCompletionStatus(0x%X)\n",
    "[%s(%d)] Failed QueryInterface(0x%X)\n",
}};
constexpr TransferLog kBulkReadLog{{
    "[%s(%d)]hr=0x%X\n",
    "[%s(%d)]hr=0x%X\n",
    "[%s(%d)]hr=0x%X\n",
    "[%s(%d)]hr=0x%X\n",
    "[%s(%d)]hr=0x%X\n",
    "[%s(%d)]hr=0x%X\n",
    "[%s(%d)]hr=0x%X\n",
}};
constexpr TransferLog kSilentLog{{}};

enum class Direction { kRead, kWrite, kControl };

struct TransferPlan {
  const char* function;
  const TransferLog* log;
  Direction direction;
  IWDFIoTarget* pipe;                 // read/write
  IWDFUsbTargetDevice* targetDevice;  // control
  WINUSB_SETUP_PACKET* setup;         // control
  std::uint32_t timeoutMs;
};

// Writes the failure line of step and of every later step down to the
// completion status, each with the same code.
void LogFailure(const TransferPlan& transfer, Step failed, HRESULT hr) {
  const int last = failed == kQueryInterface ? kQueryInterface : kGetStatus;
  for (int step = failed; step <= last; ++step) {
    if (transfer.log->lines[step] != nullptr) WriteLog(transfer.log->lines[step], transfer.function, __LINE__, hr);
  }
}

HRESULT RunTransfer(IWDFDevice* fxDevice, const TransferPlan& transfer, void* buffer, std::uint32_t size,
                    std::uint32_t* transferred) {
  IWDFIoRequest* request = nullptr;
  IWDFMemory* memory = nullptr;
  IWDFRequestCompletionParams* params = nullptr;
  IWDFUsbRequestCompletionParams* usbParams = nullptr;
  HRESULT hr = S_OK;
  Step step = kCreateRequest;

  hr = fxDevice->CreateRequest(nullptr, nullptr, &request);
  if (SUCCEEDED(hr) && buffer != nullptr && size != 0) {
    step = kCreateMemory;
    IWDFDriver* driver = nullptr;
    fxDevice->GetDriver(&driver);
    hr = driver != nullptr
             ? driver->CreatePreallocatedWdfMemory(static_cast<BYTE*>(buffer), size, nullptr, request, &memory)
             : E_UNEXPECTED;
    SafeRelease(driver);
  }
  if (SUCCEEDED(hr)) {
    step = kFormat;
    switch (transfer.direction) {
      case Direction::kRead:
        hr = transfer.pipe->FormatRequestForRead(request, nullptr, memory, nullptr, nullptr);
        break;
      case Direction::kWrite:
        hr = transfer.pipe->FormatRequestForWrite(request, nullptr, memory, nullptr, nullptr);
        break;
      case Direction::kControl:
        hr = transfer.targetDevice->FormatRequestForControlTransfer(request, transfer.setup, memory, nullptr);
        break;
    }
  }
  if (SUCCEEDED(hr)) {
    step = kSend;
    IWDFIoTarget* target = transfer.direction == Direction::kControl ? transfer.targetDevice : transfer.pipe;
    hr = request->Send(target, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS | WDF_REQUEST_SEND_OPTION_TIMEOUT,
                       static_cast<std::int64_t>(transfer.timeoutMs) * kTimeoutUnitsPerMs);
  }
  if (SUCCEEDED(hr)) {
    step = kGetParams;
    request->GetCompletionParams(&params);
    if (params == nullptr) hr = E_UNEXPECTED;
  }
  if (SUCCEEDED(hr)) {
    step = kGetStatus;
    hr = params->GetCompletionStatus();
  }
  if (SUCCEEDED(hr)) {
    step = kQueryInterface;
    hr = params->QueryInterface(IID_IWDFUsbRequestCompletionParams, reinterpret_cast<void**>(&usbParams));
    if (SUCCEEDED(hr) && usbParams == nullptr) hr = E_NOINTERFACE;
  }
  if (SUCCEEDED(hr)) {
    std::size_t count = 0;
    switch (transfer.direction) {
      case Direction::kRead:
        usbParams->GetPipeReadParameters(nullptr, &count, nullptr);
        break;
      case Direction::kWrite:
        usbParams->GetPipeWriteParameters(nullptr, &count, nullptr);
        break;
      case Direction::kControl: {
        std::uint32_t moved = 0;
        usbParams->GetDeviceControlTransferParameters(nullptr, &moved, nullptr, nullptr);
        count = moved;
        break;
      }
    }
    // Never report more than the caller's buffer holds.
    *transferred = static_cast<std::uint32_t>(std::min<std::size_t>(count, size));
  } else {
    LogFailure(transfer, step, hr);
  }

  SafeRelease(usbParams);
  SafeRelease(params);
  SafeRelease(memory);
  if (request != nullptr) {
    request->DeleteWdfObject();
    request->Release();
  }
  return hr;
}

void ReleaseAndClear(IWDFUsbTargetPipe*& pipe) {
  SafeRelease(pipe);
}

}  // namespace

UsbIoTargets::~UsbIoTargets() {
  ReleaseAll();
}

void UsbIoTargets::ReleaseAll() {
  ReleaseAndClear(m_pIUsbInputPipe);
  ReleaseAndClear(m_pIUsbOutputPipe);
  ReleaseAndClear(m_pIUsbInterruptInPipe);
  ReleaseAndClear(m_pIUsbInterruptOutPipe);
  SafeRelease(m_pIUsbInterface);
  SafeRelease(m_pIUsbTargetDevice);
  fxDevice_ = nullptr;
}

void UsbIoTargets::DeleteTargetDevice() {
  if (m_pIUsbTargetDevice != nullptr) m_pIUsbTargetDevice->DeleteWdfObject();
}

HRESULT UsbIoTargets::CreateUsbIoTargets(IWDFDevice* fxDevice) {
  WriteLog("[%s(%d)] IN\n", __func__, __LINE__);
  ReleaseAll();
  fxDevice_ = fxDevice;
  HRESULT hr = fxDevice != nullptr ? S_OK : E_POINTER;
  IWDFUsbTargetFactory* factory = nullptr;
  if (SUCCEEDED(hr)) {
    hr = fxDevice->QueryInterface(IID_IWDFUsbTargetFactory, reinterpret_cast<void**>(&factory));
    if (SUCCEEDED(hr) && factory == nullptr) hr = E_NOINTERFACE;
    if (FAILED(hr)) WriteLog("[%s(%d)] QueryInterface failed (0x%x)\n", __func__, __LINE__, hr);
  }
  if (SUCCEEDED(hr)) {
    hr = factory->CreateUsbTargetDevice(&m_pIUsbTargetDevice);
    if (SUCCEEDED(hr) && m_pIUsbTargetDevice == nullptr) hr = E_UNEXPECTED;
    if (FAILED(hr)) {
      WriteLog("[%s(%d)] CreateUsbTargetDevice failed (0x%x)\n", __func__, __LINE__, hr);
    } else {
      WriteLog("[%s(%d)] CreateUsbTargetDevice successful (%p)\n", __func__, __LINE__,
               static_cast<void*>(m_pIUsbTargetDevice));
    }
  }
  if (SUCCEEDED(hr)) {
    const unsigned interfaces = m_pIUsbTargetDevice->GetNumInterfaces();
    WriteLog("[%s(%d)] Found %u interfaces\n", __func__, __LINE__, interfaces);
    hr = m_pIUsbTargetDevice->RetrieveUsbInterface(0, &m_pIUsbInterface);
    if (SUCCEEDED(hr) && m_pIUsbInterface == nullptr) hr = E_UNEXPECTED;
    if (FAILED(hr)) {
      WriteLog("[%s(%d)] RetrieveUsbInterface failed (0x%x)\n", __func__, __LINE__, hr);
    } else {
      WriteLog("[%s(%d)] RetrieveUsbInterface successful (%d)\n", __func__, __LINE__, interfaces);
    }
  }
  if (SUCCEEDED(hr)) {
    const int endpoints = m_pIUsbInterface->GetNumEndPoints();
    if (endpoints > 2) {
      WriteLog("[%s(%d)] NumEndPoints = %d out of %d\n", __func__, __LINE__, endpoints, 2);
      hr = E_UNEXPECTED;
    }
    for (int i = 0; SUCCEEDED(hr) && i < endpoints; ++i) {
      IWDFUsbTargetPipe* pipe = nullptr;
      const HRESULT pipeHr = m_pIUsbInterface->RetrieveUsbPipeObject(static_cast<std::uint8_t>(i), &pipe);
      if (FAILED(pipeHr) || pipe == nullptr) {
        WriteLog("[%s(%d)] RetrieveUsbPipeObject (%d) failed (0x%x)\n", __func__, __LINE__, i, pipeHr);
        continue;
      }
      const USBD_PIPE_TYPE type = pipe->GetType();
      IWDFUsbTargetPipe** slot = nullptr;
      const char* line = nullptr;
      if (pipe->IsInEndPoint() && type == UsbdPipeTypeInterrupt) {
        slot = &m_pIUsbInterruptInPipe;
        line = "[%s(%d)] has interrupt pipe @ %d\n";
      } else if (pipe->IsInEndPoint() && type == UsbdPipeTypeBulk) {
        slot = &m_pIUsbInputPipe;
        line = "[%s(%d)] has input bulk pipe @ %d\n";
      } else if (pipe->IsOutEndPoint() && type == UsbdPipeTypeInterrupt) {
        slot = &m_pIUsbInterruptOutPipe;
        line = "[%s(%d)] has interrupt pipe @ %d\n";
      } else if (pipe->IsOutEndPoint() && type == UsbdPipeTypeBulk) {
        slot = &m_pIUsbOutputPipe;
        line = "[%s(%d)] has output bulk pipe @ %d\n";
      }
      if (slot == nullptr) {
        pipe->DeleteWdfObject();
        pipe->Release();
        continue;
      }
      WriteLog(line, __func__, __LINE__, i);
      SafeRelease(*slot);  // a later pipe of the same kind replaces an earlier one
      *slot = pipe;
    }
    if (SUCCEEDED(hr) && m_pIUsbInputPipe == nullptr && m_pIUsbOutputPipe == nullptr &&
        m_pIUsbInterruptInPipe == nullptr && m_pIUsbInterruptOutPipe == nullptr) {
      WriteLog("[%s(%d)] Unexpected Endpoints\n", __func__, __LINE__);
      hr = E_UNEXPECTED;
    }
  }
  SafeRelease(factory);
  WriteLog("[%s(%d)] result = %x\n", __func__, __LINE__, hr);
  return hr;
}

HRESULT UsbIoTargets::ReceiveBulkTransferSynchronously(void* buffer, std::uint32_t size, std::uint32_t* transferred) {
  WriteLog("[%s(%d)]IN (size=%lu)\n", __func__, __LINE__, static_cast<unsigned long>(size));
  std::uint32_t moved = 0;
  HRESULT hr = kNoSuchPipe;
  if (fxDevice_ != nullptr && m_pIUsbInputPipe != nullptr) {
    const TransferPlan transfer{__func__, &kBulkReadLog, Direction::kRead,  m_pIUsbInputPipe,
                                nullptr,  nullptr,       kBulkReadTimeoutMs};
    hr = RunTransfer(fxDevice_, transfer, buffer, size, &moved);
  } else {
    WriteLog("[%s(%d)]hr=0x%X\n", __func__, __LINE__, hr);
  }
  if (transferred != nullptr) *transferred = moved;
  WriteLog("[%s(%d)]DONE.hr=%p, transferedLen=%d\n", __func__, __LINE__,
           reinterpret_cast<void*>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(hr))), moved);
  return hr;
}

HRESULT UsbIoTargets::SendBulkTransferSynchronously(void* buffer, std::uint32_t size, std::uint32_t* transferred) {
  std::uint32_t moved = 0;
  HRESULT hr = kNoSuchPipe;
  if (fxDevice_ != nullptr && m_pIUsbOutputPipe != nullptr) {
    const TransferPlan transfer{__func__, &kSilentLog, Direction::kWrite,  m_pIUsbOutputPipe,
                                nullptr,  nullptr,     kBulkWriteTimeoutMs};
    hr = RunTransfer(fxDevice_, transfer, buffer, size, &moved);
  }
  if (transferred != nullptr) *transferred = moved;
  return hr;
}

HRESULT UsbIoTargets::ReceiveInterruptTransferSynchronously(void* buffer, std::uint32_t size, std::uint32_t timeoutMs,
                                                            std::uint32_t* transferred) {
  std::uint32_t moved = 0;
  HRESULT hr = kNoSuchPipe;
  if (fxDevice_ != nullptr && m_pIUsbInterruptInPipe != nullptr) {
    const TransferPlan transfer{__func__, &kInterruptReadLog, Direction::kRead, m_pIUsbInterruptInPipe, nullptr,
                                nullptr,  timeoutMs};
    hr = RunTransfer(fxDevice_, transfer, buffer, size, &moved);
  }
  if (transferred != nullptr) *transferred = moved;
  return hr;
}

HRESULT UsbIoTargets::SendInterruptTransferSynchronously(void* buffer, std::uint32_t size, std::uint32_t* transferred) {
  std::uint32_t moved = 0;
  HRESULT hr = kNoSuchPipe;
  if (fxDevice_ != nullptr && m_pIUsbInterruptOutPipe != nullptr) {
    const TransferPlan transfer{__func__, &kInterruptWriteLog,     Direction::kWrite, m_pIUsbInterruptOutPipe, nullptr,
                                nullptr,  kInterruptWriteTimeoutMs};
    hr = RunTransfer(fxDevice_, transfer, buffer, size, &moved);
  }
  if (transferred != nullptr) *transferred = moved;
  return hr;
}

HRESULT UsbIoTargets::SendControlTransferSynchronously(WINUSB_SETUP_PACKET* setup, void* buffer, std::uint32_t size,
                                                       std::uint32_t* transferred) {
  std::uint32_t moved = 0;
  HRESULT hr = kNoSuchPipe;
  if (fxDevice_ != nullptr && m_pIUsbTargetDevice != nullptr && setup != nullptr) {
    const TransferPlan transfer{__func__, &kControlLog,     Direction::kControl, nullptr, m_pIUsbTargetDevice,
                                setup,    kControlTimeoutMs};
    hr = RunTransfer(fxDevice_, transfer, buffer, size, &moved);
  }
  if (transferred != nullptr) *transferred = moved;
  return hr;
}

HRESULT UsbIoTargets::ReceiveControlTransfer(std::uint8_t requestType, std::uint8_t request, void* buffer,
                                             std::uint16_t length, std::uint8_t selector) {
  WINUSB_SETUP_PACKET setup{requestType, request, static_cast<std::uint16_t>(selector & 0x0F),
                            static_cast<std::uint16_t>((selector >> 4) & 0x0F), length};
  std::uint32_t moved = 0;
  return SendControlTransferSynchronously(&setup, buffer, length, &moved);
}

HRESULT UsbIoTargets::SendControlTransfer(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                          std::uint16_t index, void* buffer, std::uint16_t length) {
  WINUSB_SETUP_PACKET setup{requestType, request, value, index, length};
  std::uint32_t moved = 0;
  return SendControlTransferSynchronously(&setup, buffer, length, &moved);
}

}  // namespace driver
