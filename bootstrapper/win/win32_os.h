// The bootstrapper's Os over the Win32 API.
#pragma once

#include <windows.h>

// The core's Os names its calls as Windows does; windows.h makes some of them macros.
#undef CreateFile
#undef CreateProcess
#undef DeleteFile
#undef GetSystemDirectory
#undef GetTempPath
#undef OutputDebugString

#include "bootstrapper/core/os.h"

namespace bootstrap {

class Win32Os : public Os {
 public:
  explicit Win32Os(HINSTANCE module) : module_(module) {}

  bool VerifyVersionAtLeast(std::uint32_t major, std::uint32_t minor,
                            std::uint16_t service_pack_major) override;
  long RegOpenKeyRead(const std::u16string& path, Handle* key) override;
  long RegQueryValue(Handle key, const std::u16string& name, void* buffer,
                     std::uint32_t* size) override;
  long RegCloseKey(Handle key) override;
  std::uint32_t GetTempPath(std::uint32_t size, char16_t* buffer) override;
  std::uint32_t GetSystemDirectory(std::uint32_t size, char16_t* buffer) override;
  bool LoadPackageResource(const void** data, std::uint32_t* size) override;
  bool DeleteFile(const std::u16string& path) override;
  Handle CreateFile(const std::u16string& path, std::uint32_t access, std::uint32_t share,
                    std::uint32_t disposition, std::uint32_t attributes) override;
  bool WriteFile(Handle file, const void* data, std::uint32_t size,
                 std::uint32_t* written) override;
  bool ReadFile(Handle file, void* buffer, std::uint32_t size, std::uint32_t* read) override;
  bool CloseHandle(Handle handle) override;
  bool CreateProcess(const std::u16string& application, std::u16string& command_line,
                     Handle* process, Handle* thread) override;
  std::uint32_t WaitForProcess(Handle process) override;
  bool GetExitCodeProcess(Handle process, std::uint32_t* code) override;
  std::uint32_t GetLastError() override;
  std::uint32_t FormatSystemMessage(std::uint32_t code, char16_t** buffer) override;
  bool LocalFree(char16_t* buffer) override;
  void MessageBoxA(const std::string& text, const std::string& caption) override;
  void MessageBoxW(const std::u16string& text, const std::u16string& caption) override;
  void OutputDebugString(const std::u16string& text) override;

 private:
  HINSTANCE module_;
};

}  // namespace bootstrap
