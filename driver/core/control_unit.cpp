// The vendor control unit: one packet per request on the vendor control code,
// giving access to what the biometric requests do not cover (wake-up,
// firmware update, USB mode, device information, raw USB pass-through).
//
// Every packet is checked against the request's buffers before anything is
// read from it: the header, the payload length, a sending bypass command's
// data and the room in the output. A packet that breaks these limits is not
// processed beyond its header.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "driver/core/biometric_device.h"
#include "driver/core/request_params.h"
#include "driver/diag/log.h"
#include "driver/sensor/command_bypass.h"

namespace driver {

namespace {

enum PacketType : std::uint16_t {
  PACKET_TYPE_WAKEUP = 1,
  PACKET_TYPE_UPDATE_FW = 2,
  PACKET_TYPE_SET_REPORT_ID = 3,
  PACKET_TYPE_GET_REPORT_ID = 4,
  PACKET_TYPE_GET_DEV_INFO = 5,
  PACKET_TYPE_CMD_BYPASS = 6,
  // Where a firmware update running in another request stands (for progress
  // bars): step, bytes written, bytes in all, failed (four 32-bit values).
  PACKET_TYPE_GET_FW_PROGRESS = 7,
};

constexpr std::size_t kPacketHeaderSize = 4;
constexpr std::size_t kDevInfoFieldSize = 64;
constexpr std::size_t kDevInfoSize = 3 * kDevInfoFieldSize;  // 192
constexpr std::size_t kProgressSize = 16;
constexpr std::int32_t kLowestUsbMode = 1;
constexpr std::int32_t kHighestUsbMode = 5;
// A control transfer's data stage is counted in 16 bits.
constexpr std::uint32_t kMaxControlData = 0xFFFF;

// The packet handlers' log lines carry the name of the request handler.
constexpr const char* kOnControlUnit = "OnControlUnit";

// Status of a packet whose output room is too small for its reply.
constexpr HRESULT kOutputTooSmall = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
constexpr HRESULT kUnknownPacket = HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);

struct VendorPacket {
  std::uint16_t type = 0;
  std::uint16_t len = 0;
  std::span<const std::uint8_t> payload;  // len bytes, inside the input
  std::span<const std::uint8_t> after;    // the input bytes that follow the payload
};

std::uint16_t U16At(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// One 64-byte text area of the information reply: the getter's text when it
// reports one, else the default; always NUL-terminated inside the area.
template <class Getter>
void FillDevInfoField(std::uint8_t* area, SensorDevice* sensor, Getter getter, const char* fallback) {
  DeviceText text{};
  const char* source = fallback;
  if (sensor != nullptr && (sensor->*getter)(text) != 0) {
    text.back() = '\0';
    source = text.data();
  }
  const std::size_t n = std::min(std::strlen(source), kDevInfoFieldSize - 1);
  std::memcpy(area, source, n);
}

std::array<std::uint8_t, kDevInfoSize> BuildDevInfo(SensorDevice* sensor) {
  std::array<std::uint8_t, kDevInfoSize> reply{};
  FillDevInfoField(reply.data(), sensor, &SensorDevice::GetDeviceName, "Veltrix");
  FillDevInfoField(reply.data() + kDevInfoFieldSize, sensor, &SensorDevice::GetSerialNumber, "000-000-000");
  FillDevInfoField(reply.data() + 2 * kDevInfoFieldSize, sensor, &SensorDevice::GetFirmwareVersion, "0.0");
  return reply;
}

// The reply to a failed bypass transfer: "Error :" and the signed result,
// without a terminator.
std::string BypassErrorText(std::int32_t result) {
  char text[32];
  const int n = std::snprintf(text, sizeof text, "Error :%d", result);
  return std::string(text, static_cast<std::size_t>(std::max(n, 0)));
}

}  // namespace

void CBiometricDevice::OnControlUnit(IWDFIoRequest* request) {
  WriteLog("[%s(%d)]IN\n", __func__, __LINE__);
  const IoRequestParams params = GetIoRequestParams(request);
  if (params.input == nullptr || params.inputSize < kPacketHeaderSize) {
    WriteLog("[%s(%d)] GetIoRequestParams failed (Output buffer NULL or too small to return size information)\n",
             __func__, __LINE__);
    request->Complete(E_INVALIDARG);
    return;
  }
  WriteLog("[%s(%d)]inputBufferSize=%d,outputBufferSize=%d\n", __func__, __LINE__, static_cast<int>(params.inputSize),
           static_cast<int>(params.outputSize));
  const auto* input = static_cast<const std::uint8_t*>(params.input);
  VendorPacket packet;
  packet.type = U16At(input);
  packet.len = U16At(input + 2);
  WriteLog("[%s(%d)]type=%d,len=%d\n", __func__, __LINE__, packet.type, packet.len);

  VendorOutcome outcome;
  if (params.inputSize - kPacketHeaderSize < packet.len) {
    WriteLog("[%s(%d)]packet longer than its buffer (len=%d, inputBufferSize=%d)\n", __func__, __LINE__, packet.len,
             static_cast<int>(params.inputSize));
    outcome.status = E_INVALIDARG;
  } else {
    packet.payload = {input + kPacketHeaderSize, packet.len};
    packet.after = {input + kPacketHeaderSize + packet.len, params.inputSize - kPacketHeaderSize - packet.len};
    std::span<std::uint8_t> output;
    if (params.output != nullptr) output = {static_cast<std::uint8_t*>(params.output), params.outputSize};
    outcome = HandleVendorPacket(packet.type, packet.payload, packet.after, output);
  }
  if (outcome.logDone) WriteLog("[%s(%d)]DONE\n", __func__, __LINE__);
  request->CompleteWithInformation(outcome.status, outcome.information);
}

CBiometricDevice::VendorOutcome CBiometricDevice::HandleVendorPacket(std::uint16_t type,
                                                                     std::span<const std::uint8_t> payload,
                                                                     std::span<const std::uint8_t> after,
                                                                     std::span<std::uint8_t> output) {
  SensorDevice* sensor = m_pDevice.get();
  switch (type) {
    case PACKET_TYPE_WAKEUP:
      if (sensor != nullptr) sensor->WakeupDevice();
      return {S_OK, 0, true};

    case PACKET_TYPE_UPDATE_FW: {
      WriteLog("[%s(%d)]PACKET_TYPE_UPDATE_FW\n", kOnControlUnit, __LINE__);
      if (sensor == nullptr) {
        WriteLog("[%s(%d)] m_pDevice is NULL. \n", kOnControlUnit, __LINE__);
        return {E_ABORT, 0, true};
      }
      const std::int32_t r =
          sensor->UpdateFw(reinterpret_cast<const char*>(payload.data()), static_cast<std::int32_t>(payload.size()));
      if (r == 1) {
        WriteLog("[%s(%d)] UpdateFw is success. \n", kOnControlUnit, __LINE__);
        return {S_OK, 0, true};
      }
      WriteLog("[%s(%d)] UpdateFw is fail : %d \n", kOnControlUnit, __LINE__, r);
      // A caller that gives room learns the step that failed, as text.
      const std::string step = FirmwareStepName(sensor->firmwareProgress().step);
      const std::size_t n = std::min(step.size(), output.size());
      if (n != 0) std::memcpy(output.data(), step.data(), n);
      return {E_NOTIMPL, n, true};
    }

    case PACKET_TYPE_SET_REPORT_ID: {
      WriteLog("[%s(%d)]PACKET_TYPE_SET_REPORT_ID\n", kOnControlUnit, __LINE__);
      if (payload.empty()) return {E_INVALIDARG, 0, true};
      const std::int32_t mode = payload[0];
      if (mode < kLowestUsbMode || mode > kHighestUsbMode) {
        WriteLog("[%s(%d)]undefined device mode (%d)\n", kOnControlUnit, __LINE__, mode);
        return {E_NOTIMPL, 0, false};
      }
      if (sensor != nullptr) sensor->SetUsbType(mode);
      return {S_OK, 0, true};
    }

    case PACKET_TYPE_GET_REPORT_ID: {
      WriteLog("[%s(%d)]PACKET_TYPE_GET_REPORT_ID\n", kOnControlUnit, __LINE__);
      if (output.empty()) {
        WriteLog(
            "[%s(%d)] GetIoRequestParams failed (Buffer too small - return size necessary in PayloadSize - 0x%x)\n",
            kOnControlUnit, __LINE__, 1u);
        return {E_INVALIDARG, 0, false};
      }
      output[0] = sensor != nullptr ? static_cast<std::uint8_t>(sensor->GetUsbType() & 0xFF) : 0;
      return {S_OK, 1, true};
    }

    case PACKET_TYPE_GET_DEV_INFO: {
      WriteLog("[%s(%d)]PACKET_TYPE_GET_DEV_INFO\n", kOnControlUnit, __LINE__);
      if (output.size() < kDevInfoSize) return {kOutputTooSmall, 0, true};
      const auto reply = BuildDevInfo(sensor);
      std::memcpy(output.data(), reply.data(), reply.size());
      return {S_OK, reply.size(), true};
    }

    case PACKET_TYPE_CMD_BYPASS:
      WriteLog("[%s(%d)]PACKET_TYPE_CMD_BYPASS\n", kOnControlUnit, __LINE__);
      return Bypass(payload, after, output);

    case PACKET_TYPE_GET_FW_PROGRESS: {
      if (output.size() < kProgressSize) return {kOutputTooSmall, 0, true};
      const FirmwareProgress p = sensor != nullptr ? sensor->firmwareProgress() : FirmwareProgress{};
      const std::uint32_t values[4] = {static_cast<std::uint32_t>(p.step), p.bytesDone, p.bytesTotal,
                                       p.failed ? 1u : 0u};
      std::memcpy(output.data(), values, sizeof values);
      return {S_OK, kProgressSize, true};
    }

    default:
      WriteLog("[%s(%d)]undefined packet type (%d)\n", kOnControlUnit, __LINE__, type);
      return {kUnknownPacket, 0, true};
  }
}

CBiometricDevice::VendorOutcome CBiometricDevice::Bypass(std::span<const std::uint8_t> payload,
                                                         std::span<const std::uint8_t> after,
                                                         std::span<std::uint8_t> output) {
  const RequestCommand command = ParseRequestCommand(payload);
  const bool sends = SendsData(command.commandType);
  const bool control = command.commandType == static_cast<std::uint8_t>(CommandType::CONTROL_RX) ||
                       command.commandType == static_cast<std::uint8_t>(CommandType::CONTROL_TX);
  // The limits come before the data buffer: its size is the caller's word.
  if ((sends && after.size() < command.bufferSize) || (control && command.bufferSize > kMaxControlData)) {
    WriteLog("[%s(%d)]bypass data outside the packet (bufferSize=%u)\n", kOnControlUnit, __LINE__, command.bufferSize);
    return {E_INVALIDARG, 0, true};
  }
  if (output.size() < command.bufferSize) {
    WriteLog("[%s(%d)]no room for the bypass data (bufferSize=%u)\n", kOnControlUnit, __LINE__, command.bufferSize);
    return {kOutputTooSmall, 0, true};
  }
  std::vector<std::uint8_t> data(command.bufferSize, 0);
  WriteLog("[%s(%d)] requestCommand commandType: %x\n", kOnControlUnit, __LINE__, command.commandType);
  WriteLog("[%s(%d)] requestCommand command: %x\n", kOnControlUnit, __LINE__, command.command);
  WriteLog("[%s(%d)] requestCommand value: %d\n", kOnControlUnit, __LINE__, command.value);
  WriteLog("[%s(%d)] requestCommand index: %d\n", kOnControlUnit, __LINE__, command.index);
  WriteLog("[%s(%d)] requestCommand bufferSize: %d\n", kOnControlUnit, __LINE__, static_cast<int>(command.bufferSize));
  if (TakesTrailingData(command.commandType)) {
    const std::size_t n = std::min(data.size(), after.size());
    if (n != 0) std::memcpy(data.data(), after.data(), n);
  }

  SensorDevice* sensor = m_pDevice.get();
  const std::int32_t r = sensor != nullptr ? sensor->commandExcute(command, data) : static_cast<std::int32_t>(E_FAIL);
  if (r == 0) {
    if (!data.empty()) std::memcpy(output.data(), data.data(), data.size());
    return {S_OK, data.size(), true};
  }
  const std::string text = BypassErrorText(r);
  if (output.size() < text.size()) return {kOutputTooSmall, 0, true};
  std::memcpy(output.data(), text.data(), text.size());
  return {S_FALSE, text.size(), true};
}

}  // namespace driver
