#pragma once
// The Windows system calls behind the platform layer of the Windows build. Only
// win32_api.cpp includes the system headers: the platform's own Windows-named types
// (DWORD as a fixed-width integer, GUID, SYSTEMTIME) would clash with them, so these
// wrappers take and return plain fixed-width values.

#include <cstdint>
#include <string>

namespace platform::win32 {

// GetTickCount64: milliseconds since the system started.
std::uint64_t TickCount64();
// GetSystemTimeAsFileTime as one number: 100-ns units since 1601 (UTC).
std::uint64_t SystemFileTime();
// The local broken-down time of a UTC file time in the system's time zone, as the
// eight fields of a SYSTEMTIME in their order (year, month, day of week, day, hour,
// minute, second, milliseconds). False when the value cannot be converted.
bool UtcToLocal(std::uint64_t utcFileTime, std::uint16_t fields[8]);
void SleepMilliseconds(std::uint32_t milliseconds);

// MultiByteToWideChar and WideCharToMultiByte of the system.
int MultiByteToWide(std::uint32_t codePage, std::uint32_t flags, const char* src, int srcLen, char16_t* dst,
                    int dstLen);
int WideToMultiByte(std::uint32_t codePage, std::uint32_t flags, const char16_t* src, int srcLen, char* dst, int dstLen,
                    const char* defaultChar, std::int32_t* usedDefaultChar);

// Storage of one CRITICAL_SECTION (40 bytes on x64, pointer-aligned).
struct alignas(8) LockStorage {
  unsigned char bytes[40];
};
void InitializeLock(LockStorage& lock);
void DeleteLock(LockStorage& lock);
void EnterLock(LockStorage& lock);
void LeaveLock(LockStorage& lock);
bool TryEnterLock(LockStorage& lock);

// LoadLibraryW (the path is UTF-8), GetProcAddress, FreeLibrary. On failure the
// system's message for the error goes into *error.
void* LoadModule(const std::string& path, std::string* error);
void* ModuleSymbol(void* module, const char* name);
void UnloadModule(void* module);

}  // namespace platform::win32
