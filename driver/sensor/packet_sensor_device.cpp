#include "driver/sensor/packet_sensor_device.h"

#include <algorithm>
#include <cstring>

#include "driver/diag/log.h"
#include "driver/sensor/vendor_requests.h"

namespace driver {

namespace {

// Copies a NUL-padded cache field into a caller's text buffer; 0 when empty.
template <std::size_t N>
std::int32_t CopyCachedText(const std::array<char, N>& field, DeviceText& text) {
  static_assert(N < std::tuple_size_v<DeviceText>);
  if (field[0] == '\0') return 0;
  std::memcpy(text.data(), field.data(), N);
  text[N] = '\0';
  return 1;
}

template <class T>
void CopyOut(std::span<T> out, const std::uint8_t* from, std::size_t fieldSize) {
  const std::size_t n = std::min(out.size(), fieldSize);
  if (n != 0) std::memcpy(out.data(), from, n);
}

}  // namespace

PacketSensorDevice::PacketSensorDevice(SensorLink* link) : SensorDevice(link) {
  image_.Create(kImageWidth, kImageHeight);
  image_.Fill(255);
}

PacketSensorDevice::~PacketSensorDevice() = default;

std::int32_t PacketSensorDevice::GetCompFrame(std::uint8_t* destination, std::int32_t width, std::int32_t height) {
  if (destination == nullptr || width < 0 || height < 0 || width > image_.width() || height > image_.height()) {
    return -1;
  }
  const int left = (image_.width() - width) / 2;
  const int top = (image_.height() - height) / 2;
  for (int y = 0; y < height; ++y) {
    std::memcpy(destination + static_cast<std::size_t>(y) * static_cast<std::size_t>(width), image_.row(top + y) + left,
                static_cast<std::size_t>(width));
  }
  return 0;
}

// The sensor checks the finger itself: every delivered image counts as live.
HRESULT PacketSensorDevice::CheckLiveness() {
  return S_OK;
}

void PacketSensorDevice::InitCapturing() {
  captureInitialised_ = true;
  WriteLog("[%s(%d)] done (0x%x)\n", __func__, __LINE__, 0);
}

std::int32_t PacketSensorDevice::SetIntegrationTime(std::int32_t normal, std::int32_t exposure) {
  WriteLog("[%s(%d)] Normal=%d, Exposer=%d\n", __func__, __LINE__, normal, exposure);
  return WriteIntegrationTime(normal, exposure, true);
}

std::int32_t PacketSensorDevice::ReadEeprom(std::int32_t address, std::uint8_t* buffer, std::int32_t length) {
  return ReadEepromWindow(address, buffer, length);
}

std::int32_t PacketSensorDevice::GetImageWidth() {
  return kImageWidth;
}
std::int32_t PacketSensorDevice::GetImageHeight() {
  return kImageHeight;
}

void PacketSensorDevice::PrepareCapturing() {
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  image_.Fill(255);
}

std::int32_t PacketSensorDevice::IsTouchBitSet(const std::uint8_t* status) {
  return TouchBit(status);
}

std::int32_t PacketSensorDevice::GetTouchValue(std::uint8_t* value) {
  Packet reply{};
  std::uint32_t replyLength = 0;
  const std::int32_t r = SendCommand(CMD_GET_TOUCH.Header(), nullptr, 0, &reply, &replyLength, CMD_GET_TOUCH.timeoutMs);
  if (r != 0) {
    WriteLog("[%s(%d)]Failed to send a commmand(nRetVal=%d)\n", __func__, __LINE__, r);
    return r;
  }
  if (value != nullptr) *value = reply[kReplyValueOffset];
  return 0;
}

std::int32_t PacketSensorDevice::IsTouchOn() {
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  std::uint8_t value = 0;
  if (GetTouchValue(&value) != 0) return 0;
  WriteLog("[%s(%d)]OUT(%d)\n", __func__, __LINE__, value);
  return value != 0 ? 1 : 0;
}

std::int32_t PacketSensorDevice::LoadDeviceInfo() {
  std::lock_guard<std::recursive_mutex> lock(exchange_);
  name_.fill('\0');
  serial_.fill('\0');
  version_.fill('\0');
  extra_.fill(0);
  const std::int32_t r = GetDeviceInfo(std::span<char>(name_.data(), kInfoNameSize), std::span<char>(serial_),
                                       std::span<char>(version_.data(), kInfoVersionSize),
                                       std::span<std::uint8_t>(extra_.data(), kInfoExtraSize));
  return r == 0 ? 1 : 0;
}

std::int32_t PacketSensorDevice::GetDeviceName(DeviceText& text) {
  std::lock_guard<std::recursive_mutex> lock(exchange_);
  return CopyCachedText(name_, text);
}

std::int32_t PacketSensorDevice::GetSerialNumber(DeviceText& text) {
  std::lock_guard<std::recursive_mutex> lock(exchange_);
  return CopyCachedText(serial_, text);
}

std::int32_t PacketSensorDevice::GetFirmwareVersion(DeviceText& text) {
  std::lock_guard<std::recursive_mutex> lock(exchange_);
  return CopyCachedText(version_, text);
}

std::int32_t PacketSensorDevice::GetExtraInfo(ExtraInfo& info) {
  std::lock_guard<std::recursive_mutex> lock(exchange_);
  std::memcpy(info.data(), extra_.data(), extra_.size());
  return 1;
}

void PacketSensorDevice::WakeupDevice() {
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  ClearRxBuffer();
  WriteLog("[%s(%d)]DONE\n", __func__, __LINE__);
}

std::int32_t PacketSensorDevice::GetUsbType() {
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  Packet reply{};
  std::uint32_t replyLength = 0;
  const std::int32_t r =
      SendCommand(CMD_GET_USB_TYPE.Header(), nullptr, 0, &reply, &replyLength, CMD_GET_USB_TYPE.timeoutMs);
  if (r != 0) {
    WriteLog("[%s(%d)]fail to read(%d)\n", __func__, __LINE__, r);
    return -1;
  }
  const std::int32_t type = reply[kReplyValueOffset];
  WriteLog("[%s(%d)]DONE.(nUsbType=%d)\n", __func__, __LINE__, type);
  return type;
}

std::int32_t PacketSensorDevice::SetUsbType(std::int32_t mode) {
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  const std::int32_t r = SendCommand(CMD_SET_USB_TYPE.HeaderWith(static_cast<std::uint16_t>(mode)), nullptr, 0, nullptr,
                                     nullptr, CMD_SET_USB_TYPE.timeoutMs);
  WriteLog("[%s(%d)]err=%d\n", __func__, __LINE__, r);
  if (r == kSensorNeedsReboot) {
    WriteLog("[%s(%d)]Do Reboot\n", __func__, __LINE__);
    std::uint8_t zero = 0;
    return WriteVendor(kStandardWrite, kReqReboot, 1, 0, &zero, 1);
  }
  WriteLog("[%s(%d)]DONE\n", __func__, __LINE__);
  return r;
}

std::int32_t PacketSensorDevice::GetPollingFreq() {
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  return 100;
}

std::int32_t PacketSensorDevice::GetTouchChkCnt() {
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  return 2;
}

std::int32_t PacketSensorDevice::ClearRxBuffer() {
  std::lock_guard<std::recursive_mutex> lock(exchange_);
  WriteLog("[%s(%d)]All clear \n", __func__, __LINE__);
  Packet scratch{};
  for (int i = 0; i < kMaxDrainedPackets; ++i) {
    std::uint32_t transferred = 0;
    if (FAILED(ReadInterrupt(scratch.data(), kPacketSize, 150, &transferred))) break;
  }
  return -1;
}

HRESULT PacketSensorDevice::GetDeviceType(std::int32_t* type) {
  if (type == nullptr) return E_POINTER;
  *type = kDeviceTypePacket;
  return S_OK;
}

std::int32_t PacketSensorDevice::SendCommand(const CommandHeader& header, const std::uint8_t* data,
                                             std::uint32_t dataLength, Packet* reply, std::uint32_t* replyLength,
                                             std::uint32_t timeoutMs) {
  std::lock_guard<std::recursive_mutex> lock(exchange_);
  WriteLog("[%s(%d)]IN(PacType=%d, S1Cmd=%d, S2Cmd=%d)\n", __func__, __LINE__, header.PacType, header.S1Cmd,
           header.SubCommand());
  if (dataLength > kPacketDataSize || (dataLength != 0 && data == nullptr)) {
    WriteLog("[%s(%d)]Tx nRetVal=0x%X, transferred=%d\n", __func__, __LINE__, E_INVALIDARG, 0);
    return kCommandTransferFailed;
  }
  Packet packet{};
  std::memcpy(packet.data(), &header, kPacketHeadSize);
  if (dataLength != 0) std::memcpy(packet.data() + kPacketHeadSize, data, dataLength);

  WriteLog("[%s(%d)]TX Start\n", __func__, __LINE__);
  std::uint32_t transferred = 0;
  HRESULT hr = WriteInterrupt(packet.data(), kPacketSize, &transferred);
  if (FAILED(hr)) {
    WriteLog("[%s(%d)]Tx nRetVal=0x%X, transferred=%d\n", __func__, __LINE__, hr, transferred);
    return kCommandTransferFailed;
  }

  Packet echo{};
  transferred = 0;
  hr = ReadInterrupt(echo.data(), kPacketSize, timeoutMs, &transferred);
  if (FAILED(hr)) {
    WriteLog("[%s(%d)]Rx nRetVal=0x%X, transferred=%d\n", __func__, __LINE__, hr, transferred);
    return kCommandTransferFailed;
  }

  const bool matches = echo[1] == (header.PacType | kEchoBit) && echo[2] == header.S1Cmd &&
                       echo[3] == header.S2Cmd[0] && echo[4] == header.S2Cmd[1];
  if (!matches) {
    WriteLog("[%s(%d)]Head[PacType=%d, S1Cmd=%d, S2SubCmd=%d]\n", __func__, __LINE__, header.PacType, header.S1Cmd,
             header.S2Cmd[0] | header.S2Cmd[1] << 8);
    WriteLog("[%s(%d)]Echo[PacType=%d, S1Cmd=%d, S2SubCmd=%d]\n", __func__, __LINE__, echo[1], echo[2],
             echo[3] | echo[4] << 8);
    return kCommandEchoMismatch;
  }
  if (echo[5] != 0) {
    const std::int32_t status = static_cast<std::int8_t>(echo[5]);
    WriteLog("[%s(%d)]pEcho->chS3Err=%d\n", __func__, __LINE__, status);
    return status;
  }
  if (reply != nullptr) {
    if (replyLength != nullptr) *replyLength = std::min(transferred, kPacketSize);
    *reply = echo;
  }
  WriteLog("[%s(%d)]DONE\n", __func__, __LINE__);
  return 0;
}

std::int32_t PacketSensorDevice::GetDeviceInfo(std::span<char> name, std::span<char> serial, std::span<char> version,
                                               std::span<std::uint8_t> extra) {
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  Packet reply{};
  std::uint32_t replyLength = 0;
  std::int32_t r = SendCommand(CDI_DEV_INFO.Header(), nullptr, 0, &reply, &replyLength, CDI_DEV_INFO.timeoutMs);
  if (r != 0) {
    WriteLog("[%s(%d)] SendCommand[CDI_DEV_INFO] is fail : %d \n", __func__, __LINE__, r);
    return r;
  }
  CopyOut(name, reply.data() + kInfoNameOffset, kInfoNameSize);
  CopyOut(version, reply.data() + kInfoVersionOffset, kInfoVersionSize);
  CopyOut(extra, reply.data() + kInfoExtraOffset, kInfoExtraSize);

  reply.fill(0);
  r = SendCommand(CDI_PRODUCT_SN.Header(), nullptr, 0, &reply, &replyLength, CDI_PRODUCT_SN.timeoutMs);
  if (r != 0) {
    WriteLog("[%s(%d)] SendCommand[CDI_PRODUCT_SN] is fail : %d \n", __func__, __LINE__, r);
    return r;
  }
  CopyOut(serial, reply.data() + kInfoSerialOffset, kInfoSerialSize);
  WriteLog("[%s(%d)]DONE\n", __func__, __LINE__);
  return 0;
}

std::int32_t PacketSensorDevice::ReadImage(GrayImage& image) {
  std::lock_guard<std::recursive_mutex> lock(exchange_);
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  const std::int32_t r = SendCommand(CMD_READ_IMAGE.Header(), nullptr, 0, nullptr, nullptr, CMD_READ_IMAGE.timeoutMs);
  if (r != 0) {
    WriteLog("[%s(%d)]err=%d\n", __func__, __LINE__, r);
    return r;
  }
  const std::size_t expected = image.size();
  std::size_t received = 0;
  while (received < expected) {
    Packet packet{};
    std::uint32_t transferred = 0;
    const HRESULT hr = ReadInterrupt(packet.data(), kPacketSize, 10000, &transferred);
    if (FAILED(hr)) {
      WriteLog("[%s(%d)]Rx Error=0x%X\n", __func__, __LINE__, hr);
      return hr;
    }
    // The transport never reports more than asked; a count below the head
    // carries no payload.
    const std::size_t total = std::min<std::size_t>(transferred, kPacketSize);
    const std::size_t payload = total > kPacketHeadSize ? total - kPacketHeadSize : 0;
    const std::size_t copied = std::min(payload, expected - received);
    std::memcpy(image.data() + received, packet.data() + kPacketHeadSize, copied);
    if (packet[3] & kLastPacketBit) break;
    if (payload == 0) {
      // An empty packet that is not the last would repeat forever.
      WriteLog("[%s(%d)]Rx Error=0x%X\n", __func__, __LINE__, HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
      return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    received += payload;
  }
  WriteLog("[%s(%d)]DONE\n", __func__, __LINE__);
  return 0;
}

std::int32_t PacketSensorDevice::PackData(const std::uint8_t* file, std::int32_t size, std::int32_t index,
                                          DataRecord* record) {
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  if (record == nullptr) return -1;
  if (index < 0 || file == nullptr) return -2;
  const std::int64_t offset = static_cast<std::int64_t>(index) * kPacketDataSize;
  const std::int64_t left = static_cast<std::int64_t>(size) - offset;
  const std::int64_t rest = left - kPacketDataSize;
  if (left <= 0) return -2;

  DataRecord& out = *record;
  out[0] = 6;
  out[1] = 0;
  out[2] = static_cast<std::uint8_t>((index >> 8) & 0xFF);
  out[3] = static_cast<std::uint8_t>(index & 0xFF);
  out[4] = 0;
  std::int32_t result = 0;
  if (rest > 0) {
    std::memcpy(out.data() + 5, file + offset, kPacketDataSize);
    result = static_cast<std::int32_t>(rest);
  } else {
    out[2] |= kLastPacketBit;
    std::memcpy(out.data() + 5, file + offset, static_cast<std::size_t>(left));
    std::fill(out.begin() + 5 + left, out.end(), 0);
  }
  WriteLog("[%s(%d)]OUT\n", __func__, __LINE__);
  return result;
}

}  // namespace driver
