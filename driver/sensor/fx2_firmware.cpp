/*
 * Rewrites the controller's boot EEPROM by way of a small helper program that is first loaded into
 * RAM, because the helper is what answers the EEPROM-write request. Helper records travel as hex
 * text, are decoded one at a time and go out through a VendorWrite callback, so the update logic
 * needs no device object; the device's UpdateFw supplies the callback and holds the exchange lock.
 * The order is fixed: hold the CPU, load, release, lift the protection, and only then write. The
 * progress tracker is told of each step before it is tried, which is how a bare 0 result can be
 * traced to its cause.
 */
#include "driver/sensor/fx2_firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "driver/diag/log.h"
#include "driver/sensor/fx2_sensor_device.h"
#include "driver/sensor/vendor_requests.h"

namespace driver {

namespace {

// Copies at most 63 characters, so the zeroed slot keeps a terminating NUL even when the text is
// longer and gets cut.
constexpr LoadSlot MakeSlot(const char* text) {
  LoadSlot slot{};
  for (std::size_t i = 0; i + 1 < slot.size() && text[i] != '\0'; ++i) slot[i] = text[i];
  return slot;
}

constexpr const char* kHelperRecords[] = {
#include "fx2_helper_slots.inc"
};

// Built on the first call and not changed afterwards, so the spans that HelperFirmwareSlots hands
// out stay valid until the process ends.
const std::vector<LoadSlot>& HelperTable() {
  static const std::vector<LoadSlot> table = [] {
    std::vector<LoadSlot> slots;
    for (const char* record : kHelperRecords) slots.push_back(MakeSlot(record));
    return slots;
  }();
  return table;
}

constexpr std::uint8_t kDataRecord = 0x00;
constexpr std::size_t kMaxRecordData = 16;
constexpr std::size_t kNameBufferSize = 1024;
// The update's log lines carry the name of the operation the control unit
// calls.
constexpr const char* kUpdateFw = "UpdateFw";

// The -1 for anything but a hex digit also covers the NUL padding, which is how a record shorter
// than its count announces is noticed.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte at hex digit position at; nullopt for a non-hex digit.
std::optional<std::uint8_t> HexByte(const LoadSlot& slot, std::size_t at) {
  if (at + 1 >= slot.size()) return std::nullopt;
  const int hi = HexDigit(slot[at]);
  const int lo = HexDigit(slot[at + 1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  // For example '3' and 'A' give 3 << 4 | 10 = 58.
  return static_cast<std::uint8_t>(hi << 4 | lo);
}

// count never exceeds the size of data, because ParseRecord rejects a larger one before it copies.
struct Record {
  std::uint8_t count = 0;
  std::uint16_t address = 0;
  std::uint8_t type = 0;
  std::array<std::uint8_t, kMaxRecordData> data{};
};

// Fields sit at fixed digit positions: count at 0, address at 2 to 5, type at 6, data from 8.
// "02E60000" followed by four digits is two data bytes for address 0xE600. An empty slot has no
// digits and is therefore malformed, not an end mark.
std::optional<Record> ParseRecord(const LoadSlot& slot) {
  Record r;
  const auto count = HexByte(slot, 0), hi = HexByte(slot, 2), lo = HexByte(slot, 4), type = HexByte(slot, 6);
  // The count is checked before the loop because it bounds the writes into r.data; 16 bytes end at
  // digit 39, well inside the 64-character slot.
  if (!count || !hi || !lo || !type || *count > kMaxRecordData) return std::nullopt;
  r.count = *count;
  r.address = static_cast<std::uint16_t>(*hi << 8 | *lo);
  r.type = *type;
  for (std::size_t i = 0; i < r.count; ++i) {
    const auto byte = HexByte(slot, 8 + 2 * i);
    if (!byte) return std::nullopt;
    r.data[i] = *byte;
  }
  return r;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// CPU control through the RAM-write request: 1 holds, 0 releases.
HRESULT SetCpuHeld(const VendorWrite& write, bool held) {
  // The callback takes a pointer to mutable data, so the value needs a local variable of its own.
  std::uint8_t control = held ? 0x01 : 0x00;
  return write(kReqFirmwareLoad, kCpuControlAddress, &control, 1);
}

}  // namespace

std::span<const LoadSlot> HelperFirmwareSlots() {
  return HelperTable();
}

std::int32_t fx2_load_vendax(const VendorWrite& write, std::span<const LoadSlot> table) {
  WriteLog("[%s(%d)]Downloading Vend_ax hex into FX2 RAM\n", __func__, __LINE__);
  int sent = 0;
  for (const LoadSlot& slot : table) {
    // Parsing comes before the type and limit checks, so a malformed slot fails the load even
    // where the loop would have stopped. Records sent before a failure stay in RAM.
    std::optional<Record> record = ParseRecord(slot);
    if (!record) {
      WriteLog("[%s(%d)]Failed to load vendax\n", __func__, __LINE__);
      return -1;
    }
    // Both an end record and the record limit finish the load as a success; an empty table does so
    // too, with nothing written.
    if (record->type != kDataRecord || sent >= kMaxLoadRecords) break;
    if (FAILED(write(kReqFirmwareLoad, record->address, record->data.data(), record->count))) {
      WriteLog("[%s(%d)]Failed to load vendax\n", __func__, __LINE__);
      return -1;
    }
    ++sent;
  }
  return 0;
}

std::int32_t UpdateFx2Eeprom(const VendorWrite& write, const char* fileName, std::int32_t length,
                             FirmwareProgressTracker& progress, const FirmwareAnswers& firmwareAnswers,
                             std::span<const LoadSlot> table) {
  WriteLog("[%s(%d)]IN\n", kUpdateFw, __LINE__);
  progress.Reset();
  // Gives the error paths one form: the tracker learns of the failure and the caller gets 0.
  auto fail = [&] {
    progress.Fail();
    return 0;
  };
  WriteLog("[%s(%d)]Enable write protection\n", kUpdateFw, __LINE__);
  progress.Begin(FirmwareStep::kWriteProtect);
  std::uint8_t enable = 0x01;
  if (FAILED(write(kReqWriteProtect, 1, &enable, 1))) {
    // The question is asked only after the request has failed, so a normal update makes no extra
    // exchange. Without a callback the failure counts as a refusal.
    if (!firmwareAnswers || firmwareAnswers()) {
      WriteLog("[%s(%d)]Failed to enable write protection pin\n", kUpdateFw, __LINE__);
      return fail();
    }
    WriteLog("[%s(%d)]No firmware runs: the helper lifts the write protection\n", kUpdateFw, __LINE__);
  }
  WriteLog("[%s(%d)]Reset\n", kUpdateFw, __LINE__);
  // The CPU must stand still while its program memory is replaced; otherwise it would execute a
  // mixture of old and new code.
  progress.Begin(FirmwareStep::kHoldCpu);
  if (FAILED(SetCpuHeld(write, true))) {
    WriteLog("[%s(%d)]Failed to reset\n", kUpdateFw, __LINE__);
    return fail();
  }
  WriteLog("[%s(%d)]Ram update\n", kUpdateFw, __LINE__);
  progress.Begin(FirmwareStep::kLoadHelper);
  if (fx2_load_vendax(write, table) != 0) return fail();
  WriteLog("[%s(%d)]Reset\n", kUpdateFw, __LINE__);
  progress.Begin(FirmwareStep::kReleaseCpu);
  if (FAILED(SetCpuHeld(write, false))) {
    WriteLog("[%s(%d)]Failed to reset\n", kUpdateFw, __LINE__);
    return fail();
  }
  // The helper starts with the EEPROM protected: without this second request
  // every chunk would be acknowledged and none written.
  WriteLog("[%s(%d)]Enable write protection\n", kUpdateFw, __LINE__);
  progress.Begin(FirmwareStep::kWriteProtect);
  enable = 0x01;
  if (FAILED(write(kReqWriteProtect, 1, &enable, 1))) {
    WriteLog("[%s(%d)]Failed to enable write protection pin\n", kUpdateFw, __LINE__);
    return fail();
  }

  // At most 1023 bytes are copied into the zeroed buffer, so the name is terminated even if the
  // caller's text is not. A null name or a length of 0 or less leaves it empty.
  std::array<char, kNameBufferSize> name{};
  if (fileName != nullptr && length > 0) {
    std::memcpy(name.data(), fileName, std::min<std::size_t>(static_cast<std::size_t>(length), name.size() - 1));
  }
  WriteLog("[%s(%d)]Update EEPROM(%s)\n", kUpdateFw, __LINE__, name.data());
  progress.Begin(FirmwareStep::kOpenFile);
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(name.data(), "rb"));
  if (!file) {
    WriteLog("[%s(%d)]Fail to open file(%s)\n", kUpdateFw, __LINE__, name.data());
    return fail();
  }
  // Stays -1 when the seek fails, so the range check below catches a failed seek and a failed
  // ftell alike.
  long size = -1;
  if (std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
  WriteLog("[%s(%d)]pFileName=%s(len=%d), nFileSize=%u\n", kUpdateFw, __LINE__, name.data(), length,
           static_cast<unsigned>(std::max(size, 0L)));
  // The EEPROM's addresses are 16 bits wide: a larger image would wrap round
  // and overwrite its own beginning.
  if (size < 0 || static_cast<unsigned long>(size) > kMaxEepromImage) {
    WriteLog("[%s(%d)]Fail to open file(%s)\n", kUpdateFw, __LINE__, name.data());
    return fail();
  }
  // Rounds up to a multiple of 64: 100 bytes become (100 + 63) / 64 * 64 = 128. The size limit is
  // itself such a multiple, so padding cannot push an image past it.
  const std::size_t padded =
      (static_cast<std::size_t>(size) + kEepromAlignment - 1) / kEepromAlignment * kEepromAlignment;
  // The whole file is read into memory before the first EEPROM write, so an unreadable or short
  // file leaves the EEPROM untouched. The padding stays zero.
  std::vector<std::uint8_t> image(padded, 0);
  std::rewind(file.get());
  if (size > 0 &&
      std::fread(image.data(), 1, static_cast<std::size_t>(size), file.get()) != static_cast<std::size_t>(size)) {
    WriteLog("[%s(%d)]Fail to open file(%s)\n", kUpdateFw, __LINE__, name.data());
    return fail();
  }
  file.reset();

  progress.Begin(FirmwareStep::kWriteEeprom, static_cast<std::uint32_t>(size));
  std::size_t at = 0;
  // A 2500-byte file is padded to 2560 and goes out as 1024, 1024 and 512 bytes at addresses 0,
  // 1024 and 2048. The address fits 16 bits because at stays below 65536 inside the loop.
  while (at < image.size()) {
    const auto chunk = static_cast<std::uint16_t>(std::min<std::size_t>(image.size() - at, kEepromChunk));
    const auto address = static_cast<std::uint16_t>(at);
    WriteLog("[%s(%d)]Send Packet(addr=%u)nLen=%d\n", kUpdateFw, __LINE__, static_cast<unsigned>(address), chunk);
    if (FAILED(write(kReqEepromWrite, address, image.data() + at, chunk))) {
      WriteLog("[%s(%d)]Failed to send\n", kUpdateFw, __LINE__);
      return fail();
    }
    at += chunk;
    // Progress counts file bytes, so the padding in the last chunk is cut off: 2560 is reported as
    // 2500.
    progress.Advance(static_cast<std::uint32_t>(std::min<std::size_t>(at, static_cast<std::size_t>(size))));
  }
  progress.Begin(FirmwareStep::kDone);
  return 1;
}

std::int32_t Fx2SensorDevice::UpdateFw(const char* fileName, std::int32_t length) {
  // Held for the whole update, so no other holder of this lock can slip a request between two
  // steps.
  std::lock_guard<std::recursive_mutex> lock(exchange_);
  const VendorWrite write = [this](std::uint8_t request, std::uint16_t value, std::uint8_t* data, std::uint16_t size) {
    return WriteVendor(kVendorWrite, request, value, 0, data, size);
  };
  // Any successful read counts as an answer, whatever the version text says.
  const FirmwareAnswers firmwareAnswers = [this] {
    DeviceText version{};
    return GetFirmwareVersion(version) != 0;
  };
  return UpdateFx2Eeprom(write, fileName, length, progress_, firmwareAnswers);
}

}  // namespace driver
