// The Windows services the bootstrapper uses, as one interface: the Win32 layer forwards each
// call to the system, the tests answer from a fake. Codes and flags are the Win32 values.
#pragma once

#include <cstdint>
#include <string>

namespace bootstrap {

using Handle = std::uintptr_t;  // 0: none

// Win32 values the core decides with.
constexpr std::uint32_t kErrorSuccess = 0;
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorSharingViolation = 32;
constexpr std::uint32_t kErrorFileExists = 80;
constexpr std::uint32_t kErrorMoreData = 234;
constexpr std::uint32_t kErrorFileInvalid = 1006;
constexpr std::uint32_t kWaitObject0 = 0;
constexpr std::uint32_t kGenericRead = 0x80000000u;
constexpr std::uint32_t kGenericWrite = 0x40000000u;
constexpr std::uint32_t kFileShareRead = 0x1;
constexpr std::uint32_t kCreateNew = 1;
constexpr std::uint32_t kOpenExisting = 3;
constexpr std::uint32_t kFileAttributeNormal = 0x80;
constexpr std::uint32_t kFileFlagOpenReparsePoint = 0x00200000;

class Os {
 public:
  virtual ~Os() = default;

  // VerifyVersionInfoW over (major, minor, service-pack major), each greater or equal.
  virtual bool VerifyVersionAtLeast(std::uint32_t major, std::uint32_t minor,
                                    std::uint16_t service_pack_major) = 0;

  // RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ); answers the Win32 code.
  virtual long RegOpenKeyRead(const std::u16string& path, Handle* key) = 0;
  // RegQueryValueExW into a caller buffer of *size bytes; answers the Win32 code.
  virtual long RegQueryValue(Handle key, const std::u16string& name, void* buffer,
                             std::uint32_t* size) = 0;
  virtual long RegCloseKey(Handle key) = 0;

  // GetTempPathW / GetSystemDirectoryW: the Win32 size protocol (0 on failure).
  virtual std::uint32_t GetTempPath(std::uint32_t size, char16_t* buffer) = 0;
  virtual std::uint32_t GetSystemDirectory(std::uint32_t size, char16_t* buffer) = 0;

  // FindResourceW(own module, 102, "BINARY"), LoadResource, LockResource, SizeofResource.
  // False when any of them answered null.
  virtual bool LoadPackageResource(const void** data, std::uint32_t* size) = 0;

  virtual bool DeleteFile(const std::u16string& path) = 0;
  // CreateFileW with no security attributes; attributes carry the flags too. 0 on failure.
  virtual Handle CreateFile(const std::u16string& path, std::uint32_t access, std::uint32_t share,
                            std::uint32_t disposition, std::uint32_t attributes) = 0;
  virtual bool WriteFile(Handle file, const void* data, std::uint32_t size,
                         std::uint32_t* written) = 0;
  // ReadFile from the handle's position; *read is 0 at the end of the file.
  virtual bool ReadFile(Handle file, void* buffer, std::uint32_t size, std::uint32_t* read) = 0;
  virtual bool CloseHandle(Handle handle) = 0;

  // CreateProcessW(application, writable command line, no security attributes, no inherited
  // handles, flags 0, own environment and directory, zeroed STARTUPINFOW).
  virtual bool CreateProcess(const std::u16string& application, std::u16string& command_line,
                             Handle* process, Handle* thread) = 0;
  // WaitForSingleObject(process, INFINITE).
  virtual std::uint32_t WaitForProcess(Handle process) = 0;
  virtual bool GetExitCodeProcess(Handle process, std::uint32_t* code) = 0;

  virtual std::uint32_t GetLastError() = 0;

  // FormatMessageW(FROM_SYSTEM | IGNORE_INSERTS | ALLOCATE_BUFFER, LANG_USER_DEFAULT): the
  // length of the text, 0 when the system has none; the buffer is freed with LocalFree.
  virtual std::uint32_t FormatSystemMessage(std::uint32_t code, char16_t** buffer) = 0;
  virtual bool LocalFree(char16_t* buffer) = 0;

  // No owner window, MB_ICONERROR.
  virtual void MessageBoxA(const std::string& text, const std::string& caption) = 0;
  virtual void MessageBoxW(const std::u16string& text, const std::u16string& caption) = 0;
  virtual void OutputDebugString(const std::u16string& text) = 0;
};

}  // namespace bootstrap
