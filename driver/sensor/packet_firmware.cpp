// Firmware update of the packet family: the package (a ZIP archive) is named
// by the vendor control unit; its entry names tell the firmware type and
// version, and the whole file travels to the sensor framed by start and end
// commands, with a size-and-CRC header and 506-byte data packets.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/diag/log.h"
#include "driver/sensor/firmware_package.h"
#include "driver/sensor/packet_sensor_device.h"

namespace driver {

namespace {

constexpr std::size_t kNameBufferSize = 512;
constexpr std::size_t kFirmwareHeaderSize = 58;
constexpr std::int32_t kUnknownProtocol = -119;
constexpr std::size_t kFirmwareTypeLength = 8;
constexpr char kFirmwareTypePrefix[] = "KRX3";
constexpr char kVersionPrefix[] = "vWork_";

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The 256-entry table of the MSB-first CRC with polynomial 0x1021.
constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
  std::array<std::uint16_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
    table[i] = crc;
  }
  return table;
}
constexpr std::array<std::uint16_t, 256> kCrcTable = MakeCrcTable();

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Reads a whole file; false when it cannot be opened or read, or is larger
// than an update can carry.
bool ReadWholeFile(const char* name, std::vector<std::uint8_t>& bytes) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(name, "rb"));
  if (!file) return false;
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return false;
  const long size = std::ftell(file.get());
  if (size < 0 || size > PacketSensorDevice::kMaxFirmwareSize) return false;
  std::rewind(file.get());
  bytes.resize(static_cast<std::size_t>(size));
  return bytes.empty() || std::fread(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
}

// The firmware header: size and CRC in the protocol's byte order, then zeros.
std::array<std::uint8_t, kFirmwareHeaderSize> MakeFirmwareHeader(std::uint32_t size, std::uint16_t crc,
                                                                 bool bigEndian) {
  std::array<std::uint8_t, kFirmwareHeaderSize> h{};
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<std::uint8_t>(size >> (8 * i));
    h[bigEndian ? 3 - i : i] = byte;
  }
  h[bigEndian ? 5 : 4] = static_cast<std::uint8_t>(crc & 0xFF);
  h[bigEndian ? 4 : 5] = static_cast<std::uint8_t>(crc >> 8);
  return h;
}

}  // namespace

std::uint16_t PacketSensorDevice::CalcCrc16(const std::uint8_t* data, std::size_t length) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < length; ++i) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ data[i]) & 0xFF]);
  }
  return crc;
}

std::int32_t PacketSensorDevice::UpdateFw(const char* fileName, std::int32_t length) {
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  std::lock_guard<std::recursive_mutex> lock(exchange_);
  progress_.Reset();
  std::array<char, kNameBufferSize> name{};
  if (fileName != nullptr && length > 0) {
    std::memcpy(name.data(), fileName, std::min<std::size_t>(static_cast<std::size_t>(length), name.size() - 1));
  }
  const char* path = fileName != nullptr ? name.data() : nullptr;
  if (CheckFirmware(path) != 0 || UpdateFirmware(path) != 0) {
    progress_.Fail();
    return 0;
  }
  progress_.Begin(FirmwareStep::kDone);
  // The identification cache would otherwise keep the old version.
  LoadDeviceInfo();
  WriteLog("[%s(%d)]OUT\n", __func__, __LINE__);
  return 1;
}

std::int32_t PacketSensorDevice::CheckFirmware(const char* fileName) {
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  progress_.Begin(FirmwareStep::kCheckPackage);
  if (fileName == nullptr) {
    WriteLog("[%s(%d)]File Name is NULL\n", __func__, __LINE__);
    return -1;
  }
  const PackageListing listing = ListPackageEntries(fileName);
  for (const std::string& entry : listing.names) {
    if (!StartsWith(entry, kFirmwareTypePrefix)) continue;
    const std::string type = entry.substr(0, kFirmwareTypeLength);
    WriteLog("[%s(%d)] * F/W Type : %s\n", __func__, __LINE__, type.c_str());
    WriteLog("[%s(%d)]OUT\n", __func__, __LINE__);
    return 0;
  }
  return -1;
}

std::int32_t PacketSensorDevice::UpdateFirmware(const char* fileName) {
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  if (fileName == nullptr) {
    WriteLog("[%s(%d)]File Name is NULL\n", __func__, __LINE__);
    return -1;
  }
  for (const std::string& entry : ListPackageEntries(fileName).names) {
    if (!StartsWith(entry, kVersionPrefix)) continue;
    WriteLog("[%s(%d)] * Upgrade F/W Version : %s\n", __func__, __LINE__, entry.c_str() + std::strlen(kVersionPrefix));
    break;
  }
  // The file is read before the sensor enters its update state, so that a
  // file that cannot be sent leaves the sensor as it was.
  progress_.Begin(FirmwareStep::kOpenFile);
  std::vector<std::uint8_t> image;
  if (!ReadWholeFile(fileName, image)) {
    WriteLog("[%s(%d)]File can not open -> %s\n", __func__, __LINE__, fileName);
    return -1;
  }
  WriteLog("[%s(%d)]Start F/W send\n", __func__, __LINE__);
  progress_.Begin(FirmwareStep::kStartUpdate, static_cast<std::uint32_t>(image.size()));
  std::int32_t r = SendCommand(CMD_FW_START.Header(), nullptr, 0, nullptr, nullptr, CMD_FW_START.timeoutMs);
  if (r != 0) {
    WriteLog("[%s(%d)]fail to read(%d)\n", __func__, __LINE__, r);
    return -1;
  }
  const std::uint16_t crc = CalcCrc16(image.data(), image.size());
  WriteLog("[%s(%d)]Send F/W Image\n", __func__, __LINE__);
  r = SendFwImage(image.data(), static_cast<std::int32_t>(image.size()), crc);
  if (r != 0) {
    WriteLog("[%s(%d)]Fail to send F/W Image\n", __func__, __LINE__);
    return r;
  }
  progress_.Begin(FirmwareStep::kFinishUpdate);
  r = SendCommand(CMD_FW_END.Header(), nullptr, 0, nullptr, nullptr, CMD_FW_END.timeoutMs);
  WriteLog("[%s(%d)]OUT(nErr=%d)\n", __func__, __LINE__, r);
  return r;
}

std::int32_t PacketSensorDevice::SendFwImage(const std::uint8_t* data, std::int32_t size, std::uint16_t crc) {
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  progress_.Begin(FirmwareStep::kProtocolQuery);
  Packet reply{};
  std::uint32_t replyLength = 0;
  std::int32_t r =
      SendCommand(CMD_GET_FW_PROTOCOL.Header(), nullptr, 0, &reply, &replyLength, CMD_GET_FW_PROTOCOL.timeoutMs);
  if (r != 0) {
    WriteLog("[%s(%d)]fail to read(%d)\n", __func__, __LINE__, r);
    return kUnknownProtocol;
  }
  bool bigEndian = false;
  if (reply[6] == 0 && reply[7] == 1) {
    WriteLog("[%s(%d)]Protocol v1.0(nFileSize=%d, crc16=0x%X)\n", __func__, __LINE__, size, crc);
  } else if (reply[6] == 1 && reply[7] == 1) {
    WriteLog("[%s(%d)]Protocol v1.1(nFileSize=%d, crc16=0x%X)\n", __func__, __LINE__, size, crc);
    bigEndian = true;
  } else {
    return kUnknownProtocol;
  }

  progress_.Begin(FirmwareStep::kSendHeader);
  const auto header = MakeFirmwareHeader(static_cast<std::uint32_t>(size), crc, bigEndian);
  r = SendCommand(CMD_FW_HEADER.Header(), header.data(), static_cast<std::uint32_t>(header.size()), nullptr, nullptr,
                  CMD_FW_HEADER.timeoutMs);
  if (r != 0) {
    WriteLog("[%s(%d)]fail to read(%d)\n", __func__, __LINE__, r);
    return -1;
  }

  progress_.Begin(FirmwareStep::kSendImage);
  for (std::int32_t index = 0;; ++index) {
    DataRecord record{};
    const std::int32_t left = PackData(data, size, index, &record);
    Packet packet{};
    packet[0] = kFirmwareDataMarker;
    std::memcpy(packet.data() + 1, record.data(), record.size());
    WriteLog("[%s(%d)]remaining=%d, pac_type=%d, s1_crc=%d, s2_data_idx=%d\n", __func__, __LINE__, left, packet[1],
             packet[2], packet[3] << 8 | packet[4]);
    if (left < 0) break;
    std::uint32_t transferred = 0;
    const HRESULT hr = WriteInterrupt(packet.data(), kPacketSize, &transferred);
    if (FAILED(hr)) return hr;
    progress_.Advance(static_cast<std::uint32_t>(size - left));
    if (left == 0) break;
  }
  WriteLog("[%s(%d)]OUT\n", __func__, __LINE__);
  return 0;
}

}  // namespace driver
