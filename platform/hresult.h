#pragma once
// Result codes shared by every boundary of the system. Values are those of the
// Windows headers so that numbers in logs and payloads mean the same thing.

#include <cstdint>

#include "platform/win_types.h"

using HRESULT = std::int32_t;

// HRESULT from its 32-bit pattern as written in the Windows documentation.
constexpr HRESULT HResultBits(std::uint32_t bits) {
  return static_cast<HRESULT>(bits);
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;

constexpr HRESULT E_NOTIMPL = HResultBits(0x80004001);
constexpr HRESULT E_NOINTERFACE = HResultBits(0x80004002);
constexpr HRESULT E_POINTER = HResultBits(0x80004003);
constexpr HRESULT E_ABORT = HResultBits(0x80004004);
constexpr HRESULT E_FAIL = HResultBits(0x80004005);
constexpr HRESULT E_UNEXPECTED = HResultBits(0x8000FFFF);
constexpr HRESULT E_OUTOFMEMORY = HResultBits(0x8007000E);
constexpr HRESULT E_INVALIDARG = HResultBits(0x80070057);
constexpr HRESULT E_HANDLE = HResultBits(0x80070006);
constexpr HRESULT E_ACCESSDENIED = HResultBits(0x80070005);
constexpr HRESULT CLASS_E_NOAGGREGATION = HResultBits(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = HResultBits(0x80040111);

constexpr bool SUCCEEDED(HRESULT hr) {
  return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
  return hr < 0;
}

// Win32 error codes (DWORD values, turned into HRESULTs with HRESULT_FROM_WIN32).
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_CRC = 23;
constexpr DWORD ERROR_BAD_LENGTH = 24;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_NO_DATA = 232;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;  // 0x3E3
constexpr DWORD ERROR_IO_INCOMPLETE = 996;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_CANCELLED = 1223;  // 0x4C7
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD ERROR_BAD_FORMAT = 11;
constexpr DWORD ERROR_DEVICE_NOT_AVAILABLE = 4319;

constexpr int FACILITY_WIN32 = 7;
constexpr int FACILITY_WINBIO = 9;

// Win32 code → HRESULT with the Win32 facility; 0 (and values that already
// look like HRESULTs, i.e. <= 0 as signed) pass through unchanged.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD x) {
  return static_cast<HRESULT>(x) <= 0
             ? static_cast<HRESULT>(x)
             : static_cast<HRESULT>((x & 0x0000FFFFu) | (static_cast<std::uint32_t>(FACILITY_WIN32) << 16) |
                                    0x80000000u);
}
constexpr int HRESULT_FACILITY(HRESULT hr) {
  return (static_cast<std::uint32_t>(hr) >> 16) & 0x1FFF;
}
constexpr int HRESULT_CODE(HRESULT hr) {
  return static_cast<std::uint32_t>(hr) & 0xFFFF;
}

// WinBio error codes (facility 9).
constexpr HRESULT WINBIO_E_UNSUPPORTED_FACTOR = HResultBits(0x80098001);
constexpr HRESULT WINBIO_E_INVALID_UNIT = HResultBits(0x80098002);
constexpr HRESULT WINBIO_E_UNKNOWN_ID = HResultBits(0x80098003);
constexpr HRESULT WINBIO_E_CANCELED = HResultBits(0x80098004);
constexpr HRESULT WINBIO_E_NO_MATCH = HResultBits(0x80098005);
constexpr HRESULT WINBIO_E_CAPTURE_ABORTED = HResultBits(0x80098006);
constexpr HRESULT WINBIO_E_ENROLLMENT_IN_PROGRESS = HResultBits(0x80098007);
constexpr HRESULT WINBIO_E_BAD_CAPTURE = HResultBits(0x80098008);
constexpr HRESULT WINBIO_E_INVALID_CONTROL_CODE = HResultBits(0x80098009);
constexpr HRESULT WINBIO_E_DATA_COLLECTION_IN_PROGRESS = HResultBits(0x8009800B);
constexpr HRESULT WINBIO_E_UNSUPPORTED_DATA_FORMAT = HResultBits(0x8009800C);
constexpr HRESULT WINBIO_E_UNSUPPORTED_DATA_TYPE = HResultBits(0x8009800D);
constexpr HRESULT WINBIO_E_UNSUPPORTED_PURPOSE = HResultBits(0x8009800E);
constexpr HRESULT WINBIO_E_INVALID_DEVICE_STATE = HResultBits(0x8009800F);
constexpr HRESULT WINBIO_E_DEVICE_BUSY = HResultBits(0x80098010);
constexpr HRESULT WINBIO_E_DATABASE_CANT_CREATE = HResultBits(0x80098011);
constexpr HRESULT WINBIO_E_DATABASE_CANT_OPEN = HResultBits(0x80098012);
constexpr HRESULT WINBIO_E_DATABASE_CANT_CLOSE = HResultBits(0x80098013);
constexpr HRESULT WINBIO_E_DATABASE_CANT_ERASE = HResultBits(0x80098014);
constexpr HRESULT WINBIO_E_DATABASE_CANT_FIND = HResultBits(0x80098015);
constexpr HRESULT WINBIO_E_DATABASE_ALREADY_EXISTS = HResultBits(0x80098016);
constexpr HRESULT WINBIO_E_DATABASE_FULL = HResultBits(0x80098018);
constexpr HRESULT WINBIO_E_DATABASE_LOCKED = HResultBits(0x80098019);
constexpr HRESULT WINBIO_E_DATABASE_CORRUPTED = HResultBits(0x8009801A);
constexpr HRESULT WINBIO_E_DATABASE_NO_SUCH_RECORD = HResultBits(0x8009801B);
constexpr HRESULT WINBIO_E_DUPLICATE_ENROLLMENT = HResultBits(0x8009801C);
constexpr HRESULT WINBIO_E_DATABASE_READ_ERROR = HResultBits(0x8009801D);
constexpr HRESULT WINBIO_E_DATABASE_WRITE_ERROR = HResultBits(0x8009801E);
constexpr HRESULT WINBIO_E_DATABASE_NO_RESULTS = HResultBits(0x8009801F);
constexpr HRESULT WINBIO_E_DATABASE_NO_MORE_RECORDS = HResultBits(0x80098020);
constexpr HRESULT WINBIO_E_DATABASE_EOF = HResultBits(0x80098021);
constexpr HRESULT WINBIO_E_DATABASE_BAD_INDEX_VECTOR = HResultBits(0x80098022);
constexpr HRESULT WINBIO_E_INCORRECT_BSP = HResultBits(0x80098024);
constexpr HRESULT WINBIO_E_INCORRECT_SENSOR_POOL = HResultBits(0x80098025);
constexpr HRESULT WINBIO_E_NO_CAPTURE_DATA = HResultBits(0x80098026);
constexpr HRESULT WINBIO_E_INVALID_SENSOR_MODE = HResultBits(0x80098027);
constexpr HRESULT WINBIO_E_LOCK_VIOLATION = HResultBits(0x8009802A);
constexpr HRESULT WINBIO_E_DUPLICATE_TEMPLATE = HResultBits(0x8009802B);
constexpr HRESULT WINBIO_E_INVALID_OPERATION = HResultBits(0x8009802C);
constexpr HRESULT WINBIO_E_SESSION_BUSY = HResultBits(0x8009802D);
constexpr HRESULT WINBIO_E_SENSOR_UNAVAILABLE = HResultBits(0x80098034);
constexpr HRESULT WINBIO_E_DEVICE_FAILURE = HResultBits(0x80098036);
constexpr HRESULT WINBIO_E_INVALID_SUBFACTOR = HResultBits(0x8009804B);

// WinBio information codes (success with detail).
constexpr HRESULT WINBIO_I_MORE_DATA = HResultBits(0x00090001);
constexpr HRESULT WINBIO_I_EXTENDED_STATUS_INFORMATION = HResultBits(0x00090002);

// Symbolic name of a known code ("WINBIO_E_BAD_CAPTURE",
// "HRESULT_FROM_WIN32(ERROR_CANCELLED)"); other values as "0x%08X" text in a
// per-thread buffer that stays valid until the thread's next call.
const char* HResultName(HRESULT hr);
