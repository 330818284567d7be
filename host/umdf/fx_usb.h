// The framework's USB target objects over a host::usb::UsbDevice: the target device,
// its interfaces and their pipes. Deleting the target device cancels the transfers
// under way on it and fails later ones with "device not connected"; the objects
// themselves stay valid memory until the framework device is torn down, so a capture
// thread that still holds a pipe during hardware release touches nothing freed.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "host/umdf/fx_request.h"
#include "host/usb/usb_device.h"

namespace host::umdf {

// A framework object that runs formatted transfers.
class UsbIoTarget {
 public:
  virtual ~UsbIoTarget() = default;
  virtual usb::TransferResult Execute(const FormattedTransfer& transfer, usb::Timeout timeout,
                                      const std::shared_ptr<usb::CancelToken>& cancel) = 0;
};

// What a target device shares with its interfaces and pipes.
struct UsbTargetState {
  std::shared_ptr<usb::UsbDevice> device;
  std::mutex mutex;
  bool deleted = false;
  std::vector<std::shared_ptr<usb::CancelToken>> inflight;

  // Runs one transfer unless the target is deleted; deletion cancels it.
  template <class Fn>
  usb::TransferResult Run(const std::shared_ptr<usb::CancelToken>& cancel, Fn fn);
  void Delete();
  bool Deleted();
};

class FxUsbPipe final : public ComImpl<FxUsbPipe, IWDFUsbTargetPipe>, public UsbIoTarget {
 public:
  FxUsbPipe(std::shared_ptr<UsbTargetState> state, usb::EndpointInfo endpoint);
  virtual ~FxUsbPipe() = default;

  void DeleteWdfObject() override;
  HRESULT FormatRequestForRead(IWDFIoRequest* request, IWDFFile* file, IWDFMemory* memory,
                               WDFMEMORY_OFFSET* memoryOffset, std::int64_t* deviceOffset) override;
  HRESULT FormatRequestForWrite(IWDFIoRequest* request, IWDFFile* file, IWDFMemory* memory,
                                WDFMEMORY_OFFSET* memoryOffset, std::int64_t* deviceOffset) override;
  bool IsInEndPoint() override { return endpoint_.IsIn(); }
  bool IsOutEndPoint() override { return !endpoint_.IsIn(); }
  USBD_PIPE_TYPE GetType() override { return static_cast<USBD_PIPE_TYPE>(endpoint_.type); }
  void* Find(REFIID iid);

  usb::TransferResult Execute(const FormattedTransfer& transfer, usb::Timeout timeout,
                              const std::shared_ptr<usb::CancelToken>& cancel) override;
  std::uint8_t Address() const { return endpoint_.address; }

 private:
  HRESULT Format(FormattedTransfer::Kind kind, IWDFIoRequest* request, IWDFMemory* memory,
                 WDFMEMORY_OFFSET* memoryOffset);

  std::shared_ptr<UsbTargetState> state_;
  usb::EndpointInfo endpoint_;
  std::atomic<bool> deleted_{false};
};

class FxUsbInterface final : public ComImpl<FxUsbInterface, IWDFUsbInterface> {
 public:
  FxUsbInterface(std::shared_ptr<UsbTargetState> state, const usb::InterfaceInfo& info);
  virtual ~FxUsbInterface() = default;

  void DeleteWdfObject() override {}
  std::uint8_t GetNumEndPoints() override;
  HRESULT RetrieveUsbPipeObject(std::uint8_t index, IWDFUsbTargetPipe** pipe) override;
  void* Find(REFIID iid);

 private:
  std::vector<Ref<FxUsbPipe>> pipes_;
};

class FxUsbTargetDevice final : public ComImpl<FxUsbTargetDevice, IWDFUsbTargetDevice>, public UsbIoTarget {
 public:
  explicit FxUsbTargetDevice(std::shared_ptr<usb::UsbDevice> device);
  virtual ~FxUsbTargetDevice() = default;

  void DeleteWdfObject() override;
  HRESULT FormatRequestForRead(IWDFIoRequest*, IWDFFile*, IWDFMemory*, WDFMEMORY_OFFSET*, std::int64_t*) override;
  HRESULT FormatRequestForWrite(IWDFIoRequest*, IWDFFile*, IWDFMemory*, WDFMEMORY_OFFSET*, std::int64_t*) override;
  std::uint8_t GetNumInterfaces() override;
  HRESULT RetrieveUsbInterface(std::uint8_t index, IWDFUsbInterface** usbInterface) override;
  HRESULT RetrieveDeviceInformation(std::uint32_t informationType, std::uint32_t* length, void* buffer) override;
  HRESULT RetrieveDescriptor(std::uint8_t descriptorType, std::uint8_t index, std::uint16_t languageId,
                             std::uint32_t* length, void* buffer) override;
  HRESULT FormatRequestForControlTransfer(IWDFIoRequest* request, WINUSB_SETUP_PACKET* setup, IWDFMemory* memory,
                                          WDFMEMORY_OFFSET* memoryOffset) override;
  void* Find(REFIID iid);

  usb::TransferResult Execute(const FormattedTransfer& transfer, usb::Timeout timeout,
                              const std::shared_ptr<usb::CancelToken>& cancel) override;
  bool Deleted() { return state_->Deleted(); }

 private:
  std::shared_ptr<UsbTargetState> state_;
  std::vector<Ref<FxUsbInterface>> interfaces_;
};

// Time-out of descriptor reads the framework makes on its own behalf.
inline constexpr usb::Timeout kDescriptorTimeout{5000};

}  // namespace host::umdf
