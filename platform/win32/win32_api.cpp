// The only translation unit of the platform layer that sees the Windows headers.
#include "platform/win32/win32_api.h"

#include <windows.h>

#include <cstring>
#include <string>

namespace platform::win32 {

static_assert(sizeof(LockStorage) >= sizeof(CRITICAL_SECTION) && alignof(LockStorage) >= alignof(CRITICAL_SECTION));
static_assert(sizeof(WCHAR) == sizeof(char16_t));

namespace {

CRITICAL_SECTION* AsCriticalSection(LockStorage& lock) {
  return reinterpret_cast<CRITICAL_SECTION*>(lock.bytes);
}

std::string ErrorText(DWORD code) {
  char* text = nullptr;
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length > 0 && text != nullptr ? std::string(text, length) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message + " (error " + std::to_string(code) + ")";
}

}  // namespace

std::uint64_t TickCount64() {
  return GetTickCount64();
}

std::uint64_t SystemFileTime() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

bool UtcToLocal(std::uint64_t utcFileTime, std::uint16_t fields[8]) {
  FILETIME utc{static_cast<DWORD>(utcFileTime), static_cast<DWORD>(utcFileTime >> 32)};
  SYSTEMTIME utcTime;
  SYSTEMTIME local;
  if (!FileTimeToSystemTime(&utc, &utcTime) || !SystemTimeToTzSpecificLocalTime(nullptr, &utcTime, &local)) {
    return false;
  }
  const WORD values[8] = {local.wYear, local.wMonth,  local.wDayOfWeek, local.wDay,
                          local.wHour, local.wMinute, local.wSecond,    local.wMilliseconds};
  for (int i = 0; i < 8; ++i) fields[i] = values[i];
  return true;
}

void SleepMilliseconds(std::uint32_t milliseconds) {
  ::Sleep(milliseconds);
}

int MultiByteToWide(std::uint32_t codePage, std::uint32_t flags, const char* src, int srcLen, char16_t* dst,
                    int dstLen) {
  return ::MultiByteToWideChar(codePage, flags, src, srcLen, reinterpret_cast<WCHAR*>(dst), dstLen);
}

int WideToMultiByte(std::uint32_t codePage, std::uint32_t flags, const char16_t* src, int srcLen, char* dst, int dstLen,
                    const char* defaultChar, std::int32_t* usedDefaultChar) {
  BOOL used = FALSE;
  // The UTF-8 code page takes neither a default character nor its flag.
  const bool utf8 = codePage == CP_UTF8;
  const int n =
      ::WideCharToMultiByte(codePage, flags, reinterpret_cast<const WCHAR*>(src), srcLen, dst, dstLen,
                            utf8 ? nullptr : defaultChar, utf8 || usedDefaultChar == nullptr ? nullptr : &used);
  if (usedDefaultChar != nullptr) *usedDefaultChar = used;
  return n;
}

void InitializeLock(LockStorage& lock) {
  InitializeCriticalSection(AsCriticalSection(lock));
}
void DeleteLock(LockStorage& lock) {
  DeleteCriticalSection(AsCriticalSection(lock));
}
void EnterLock(LockStorage& lock) {
  EnterCriticalSection(AsCriticalSection(lock));
}
void LeaveLock(LockStorage& lock) {
  LeaveCriticalSection(AsCriticalSection(lock));
}
bool TryEnterLock(LockStorage& lock) {
  return TryEnterCriticalSection(AsCriticalSection(lock)) != FALSE;
}

void* LoadModule(const std::string& path, std::string* error) {
  const int units = ::MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(units > 0 ? units : 1), L'\0');
  if (units > 0) ::MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), units);
  HMODULE module = LoadLibraryW(wide.c_str());
  if (module == nullptr && error != nullptr) *error = path + ": " + ErrorText(GetLastError());
  return reinterpret_cast<void*>(module);
}

void* ModuleSymbol(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void UnloadModule(void* module) {
  if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

}  // namespace platform::win32
