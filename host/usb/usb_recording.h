// Recorded USB sessions: every transfer between a driver and a device, written to a file
// while the session runs (RecordingUsbDevice) and played back to the same driver later
// (ReplayUsbDevice), which then needs no device at all. A replay that sees the driver do
// something else than it did when the file was made stops with a clear message.
//
// File format, version 1. The whole file is one gzip stream; inside it, little-endian:
//
//   "FPUSBREC"                 8 bytes, the magic
//   u16 version                1
//   u16 reserved               0
//   device descriptor          18 bytes, as the device sent it
//   u8  speed                  UsbSpeed
//   u16 n, n bytes             where the device was ("usb:001-005", "sim:family-b")
//   u8  interfaces, per interface:
//       u8 number, alternate setting, class, sub-class, protocol, u8 endpoints,
//       per endpoint: u8 address, u8 type (2 bulk, 3 interrupt), u16 max packet, u8 interval
//   transfers until the end of the stream, each:
//       u8  kind               0 control, 2 bulk, 3 interrupt
//       u8  endpoint           0 for control; bit 7 set: IN
//       8 bytes setup          the control setup packet (zero for bulk and interrupt)
//       u32 length             the bytes the host asked for or sent
//       u8  status             UsbStatus of the outcome
//       u32 transferred        the bytes that moved
//       u32 n, n bytes         OUT: the bytes sent (all `length`); IN: the bytes received
//
// `zcat FILE | xxd` shows a recording.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/usb/usb_device.h"

namespace host::usb {

inline constexpr std::uint16_t kRecordingVersion = 1;

struct RecordedTransfer {
  EndpointType kind = EndpointType::kControl;
  std::uint8_t endpoint = 0;
  SetupPacket setup;
  std::uint32_t length = 0;
  UsbStatus status = UsbStatus::kOk;
  std::uint32_t transferred = 0;
  std::vector<std::uint8_t> data;

  bool IsIn() const { return kind == EndpointType::kControl ? setup.IsIn() : (endpoint & 0x80) != 0; }
  std::string Describe() const;  // "control C0 12 0001 0000 [4]", "bulk 0x02 OUT [512]"
};

struct RecordedDevice {
  DeviceDescriptor descriptor;
  UsbSpeed speed = UsbSpeed::kUnknown;
  std::string location;
  std::vector<InterfaceInfo> interfaces;
};

struct Recording {
  RecordedDevice device;
  std::vector<RecordedTransfer> transfers;
};

// Reads a whole recording; false with the reason (not a recording, another version,
// cut short).
bool LoadRecording(const std::string& path, Recording& out, std::string& error);

// Writes the device header when created, then one record per transfer as it completes.
class RecordingWriter {
 public:
  static std::unique_ptr<RecordingWriter> Create(const std::string& path, const RecordedDevice& device,
                                                 std::string& error);
  ~RecordingWriter();
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;
  void Write(const RecordedTransfer& transfer);
  // Flushes and closes the file; false when a write failed along the way.
  bool Close(std::string& error);

 private:
  RecordingWriter() = default;
  bool Put(const std::vector<std::uint8_t>& bytes);
  std::mutex mutex_;
  void* file_ = nullptr;  // gzFile
  bool failed_ = false;
};

// Passes every transfer through to `inner` and records it.
class RecordingUsbDevice final : public UsbDevice {
 public:
  RecordingUsbDevice(std::shared_ptr<UsbDevice> inner, std::unique_ptr<RecordingWriter> writer);

  DeviceDescriptor Descriptor() const override { return inner_->Descriptor(); }
  std::vector<InterfaceInfo> Interfaces() const override { return inner_->Interfaces(); }
  UsbSpeed Speed() const override { return inner_->Speed(); }
  std::string Location() const override { return inner_->Location(); }
  TransferResult Control(const SetupPacket& setup, std::span<std::uint8_t> data, Timeout timeout,
                         CancelToken* cancel = nullptr) override;
  TransferResult Bulk(std::uint8_t endpoint, std::span<std::uint8_t> data, Timeout timeout,
                      CancelToken* cancel = nullptr) override;
  TransferResult Interrupt(std::uint8_t endpoint, std::span<std::uint8_t> data, Timeout timeout,
                           CancelToken* cancel = nullptr) override;

  bool Close(std::string& error) { return writer_->Close(error); }
  static RecordedDevice DeviceOf(const UsbDevice& device);

 private:
  void Record(EndpointType kind, std::uint8_t endpoint, const SetupPacket& setup, std::span<const std::uint8_t> sent,
              std::span<const std::uint8_t> received, std::uint32_t length, const TransferResult& result);
  std::shared_ptr<UsbDevice> inner_;
  std::unique_ptr<RecordingWriter> writer_;
};

// Answers a driver from a recording. Each endpoint plays its own transfers in order (a
// driver that waits on an interrupt endpoint while it sends control requests gets the
// same answers whatever the interleaving); the first transfer that differs from the
// recorded one (kind, setup, length, bytes sent) ends the replay as if the device had
// been unplugged: it and every later transfer fail with kNoDevice, and Divergence() says
// where. A recorded cancellation is
// played as a wait for the caller's own cancellation.
class ReplayUsbDevice final : public UsbDevice {
 public:
  explicit ReplayUsbDevice(Recording recording);

  DeviceDescriptor Descriptor() const override { return device_.descriptor; }
  std::vector<InterfaceInfo> Interfaces() const override { return device_.interfaces; }
  UsbSpeed Speed() const override { return device_.speed; }
  std::string Location() const override { return "replay:" + device_.location; }
  TransferResult Control(const SetupPacket& setup, std::span<std::uint8_t> data, Timeout timeout,
                         CancelToken* cancel = nullptr) override;
  TransferResult Bulk(std::uint8_t endpoint, std::span<std::uint8_t> data, Timeout timeout,
                      CancelToken* cancel = nullptr) override;
  TransferResult Interrupt(std::uint8_t endpoint, std::span<std::uint8_t> data, Timeout timeout,
                           CancelToken* cancel = nullptr) override;

  // Where the driver left the recording, "" while it has not.
  std::string Divergence() const;
  // Recorded transfers not played (yet).
  std::size_t Remaining() const;

 private:
  TransferResult Play(EndpointType kind, std::uint8_t endpoint, const SetupPacket& setup, std::span<std::uint8_t> data,
                      CancelToken* cancel);
  RecordedDevice device_;
  mutable std::mutex mutex_;
  std::map<std::uint8_t, std::deque<RecordedTransfer>> queues_;  // by endpoint (0: control)
  std::size_t played_ = 0;
  std::string divergence_;
};

}  // namespace host::usb
