// A device link for sensor-family tests: interrupt reads are answered from a
// script of packets, writes and control transfers are recorded.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "driver/sensor/sensor_link.h"

namespace sensortest {

// One scripted answer to an interrupt read. With a failing status the read returns that status and
// looks at neither bytes nor reportedCount.
struct Reply {
  std::vector<std::uint8_t> bytes;  // copied into the caller's buffer (cut to its size)
  HRESULT status = S_OK;
  std::int64_t reportedCount = -1;  // -1: bytes.size(); otherwise what the transport claims
};

// One recorded control transfer, in either direction. Reads leave data empty and carry a fixed
// value of 1 and index of 0, because the read call is given neither.
struct Control {
  std::uint8_t requestType, request;
  std::uint16_t value, index;
  std::vector<std::uint8_t> data;  // sent data (writes)
  std::uint16_t length;
};

class ScriptLink final : public driver::SensorLink {
 public:
  bool IsCancelled() const override { return cancelled; }

  HRESULT ReceiveBulkTransferSynchronously(void*, std::uint32_t, std::uint32_t* t) override {
    *t = 0;
    return E_FAIL;
  }
  HRESULT SendBulkTransferSynchronously(void*, std::uint32_t, std::uint32_t* t) override {
    *t = 0;
    return E_FAIL;
  }
  HRESULT ReceiveInterruptTransferSynchronously(void* buffer, std::uint32_t size, std::uint32_t timeoutMs,
                                                std::uint32_t* transferred) override {
    // Noted before the outcome is known, so failed reads appear here too, while the reads counter
    // covers successes. Three good replies followed by a timeout leave four entries here and a
    // count of 3.
    readTimeouts.push_back(timeoutMs);
    *transferred = 0;
    Reply r;
    if (!replies.empty()) {
      r = replies.front();
      replies.pop_front();
    } else if (endless) {
      r.bytes.assign(512, 0);
    } else {
      return HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT);
    }
    if (FAILED(r.status)) return r.status;
    // The copy is bounded by the caller's size, but a reportedCount is passed on uncut. A 512-byte
    // reply claiming 100000 copies at most 512 bytes and still reports 100000.
    const std::size_t n = std::min<std::size_t>(r.bytes.size(), size);
    std::memcpy(buffer, r.bytes.data(), n);
    *transferred = r.reportedCount >= 0 ? static_cast<std::uint32_t>(r.reportedCount) : static_cast<std::uint32_t>(n);
    ++reads;
    return S_OK;
  }
  HRESULT SendInterruptTransferSynchronously(void* buffer, std::uint32_t size, std::uint32_t* t) override {
    *t = 0;
    // A refused write is not recorded, so written holds just the packets that were accepted.
    if (FAILED(writeFailure)) return writeFailure;
    auto* b = static_cast<std::uint8_t*>(buffer);
    written.emplace_back(b, b + size);
    *t = size;
    return S_OK;
  }
  HRESULT ReceiveControlTransfer(std::uint8_t type, std::uint8_t request, void* buffer, std::uint16_t length) override {
    controls.push_back({type, request, 1, 0, {}, length});
    if (controlRead) return controlRead(request, static_cast<std::uint8_t*>(buffer), length);
    return E_FAIL;
  }
  HRESULT SendControlTransfer(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                              void* buffer, std::uint16_t length) override {
    auto* b = static_cast<std::uint8_t*>(buffer);
    // Recorded before the result is returned, so a transfer scripted to fail can still be
    // inspected. The buffer must hold length bytes.
    controls.push_back({type, request, value, index, std::vector<std::uint8_t>(b, b + length), length});
    return controlWriteResult;
  }

  bool cancelled = false;
  bool endless = false;  // after the script, every read succeeds
  HRESULT writeFailure = S_OK;
  HRESULT controlWriteResult = S_OK;
  // While this is unset, control reads are recorded and then fail with E_FAIL.
  std::function<HRESULT(std::uint8_t request, std::uint8_t* buffer, std::uint16_t length)> controlRead;
  std::deque<Reply> replies;
  std::vector<std::vector<std::uint8_t>> written;
  std::vector<Control> controls;
  std::vector<std::uint32_t> readTimeouts;
  int reads = 0;
};

// A well-formed echo of a command packet with the given status and reply data.
inline std::vector<std::uint8_t> Echo(const std::vector<std::uint8_t>& command, std::uint8_t status = 0,
                                      std::vector<std::uint8_t> data = {}) {
  // The command needs at least five bytes and the data may have at most 506, because the copy
  // below starts at byte 6 of 512 and does no bounds check.
  std::vector<std::uint8_t> e(512, 0);
  e[0] = 0x02;
  e[1] = static_cast<std::uint8_t>(command[1] | 0x80);
  e[2] = command[2];
  e[3] = command[3];
  e[4] = command[4];
  e[5] = status;
  std::copy(data.begin(), data.end(), e.begin() + 6);
  return e;
}

// The six head bytes of a command as the sensor sees them.
inline std::vector<std::uint8_t> Head(std::uint8_t pacType, std::uint8_t s1, std::uint16_t s2) {
  std::vector<std::uint8_t> h(512, 0);
  h[0] = 0x02;
  h[1] = pacType;
  h[2] = s1;
  // The sub-command goes out high byte first: 0x0104 becomes 0x01, 0x04.
  h[3] = static_cast<std::uint8_t>(s2 >> 8);
  h[4] = static_cast<std::uint8_t>(s2 & 0xFF);
  return h;
}

}  // namespace sensortest
