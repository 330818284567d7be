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
#include "host/umdf/wdf_defaults.h"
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

class FxUsbPipe final : public ComImpl<FxUsbPipe, UsbPipeDefaults<>>, public UsbIoTarget {
 public:
  FxUsbPipe(std::shared_ptr<UsbTargetState> state, usb::EndpointInfo endpoint);
  virtual ~FxUsbPipe() = default;

  HRESULT DeleteWdfObject() override;
  HRESULT FormatRequestForRead(IWDFIoRequest* request, IWDFFile* file, IWDFMemory* memory,
                               WDFMEMORY_OFFSET* memoryOffset, LONGLONG* deviceOffset) override;
  HRESULT FormatRequestForWrite(IWDFIoRequest* request, IWDFFile* file, IWDFMemory* memory,
                                WDFMEMORY_OFFSET* memoryOffset, LONGLONG* deviceOffset) override;
  void GetInformation(WINUSB_PIPE_INFORMATION* info) override;
  BOOL IsInEndPoint() override { return endpoint_.IsIn() ? TRUE : FALSE; }
  BOOL IsOutEndPoint() override { return endpoint_.IsIn() ? FALSE : TRUE; }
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

class FxUsbInterface final : public ComImpl<FxUsbInterface, UsbInterfaceDefaults<>> {
 public:
  FxUsbInterface(std::shared_ptr<UsbTargetState> state, const usb::InterfaceInfo& info);
  virtual ~FxUsbInterface() = default;

  HRESULT DeleteWdfObject() override { return S_OK; }
  void GetInterfaceDescriptor(USB_INTERFACE_DESCRIPTOR* descriptor) override;
  UCHAR GetInterfaceNumber() override { return info_.number; }
  UCHAR GetNumEndPoints() override;
  UCHAR GetConfiguredSettingIndex() override { return info_.alternateSetting; }
  HRESULT RetrieveUsbPipeObject(UCHAR index, IWDFUsbTargetPipe** pipe) override;
  void* Find(REFIID iid);

 private:
  usb::InterfaceInfo info_;
  std::vector<Ref<FxUsbPipe>> pipes_;
};

class FxUsbTargetDevice final : public ComImpl<FxUsbTargetDevice, UsbTargetDeviceDefaults<>>, public UsbIoTarget {
 public:
  explicit FxUsbTargetDevice(std::shared_ptr<usb::UsbDevice> device);
  virtual ~FxUsbTargetDevice() = default;

  HRESULT DeleteWdfObject() override;
  HRESULT FormatRequestForRead(IWDFIoRequest*, IWDFFile*, IWDFMemory*, WDFMEMORY_OFFSET*, LONGLONG*) override;
  HRESULT FormatRequestForWrite(IWDFIoRequest*, IWDFFile*, IWDFMemory*, WDFMEMORY_OFFSET*, LONGLONG*) override;
  UCHAR GetNumInterfaces() override;
  HRESULT RetrieveUsbInterface(UCHAR index, IWDFUsbInterface** usbInterface) override;
  HRESULT FormatRequestForControlTransfer(IWDFIoRequest* request, WINUSB_SETUP_PACKET* setup, IWDFMemory* memory,
                                          WDFMEMORY_OFFSET* memoryOffset) override;
  HRESULT RetrieveDeviceInformation(ULONG informationType, ULONG* length, void* buffer) override;
  HRESULT RetrieveDescriptor(UCHAR descriptorType, UCHAR index, USHORT languageId, ULONG* length,
                             void* buffer) override;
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
