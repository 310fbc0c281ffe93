#include "bootstrapper/win/win32_os.h"

#include <vector>

namespace bootstrap {
namespace {

// WCHAR is UTF-16 on Windows: the core's char16_t text is passed as it is.
const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
HANDLE H(Handle h) { return reinterpret_cast<HANDLE>(h); }

static_assert(sizeof(wchar_t) == sizeof(char16_t));
static_assert(ERROR_FILE_NOT_FOUND == kErrorFileNotFound && ERROR_MORE_DATA == kErrorMoreData);
static_assert(GENERIC_READ == kGenericRead && GENERIC_WRITE == kGenericWrite &&
              FILE_SHARE_READ == kFileShareRead && CREATE_NEW == kCreateNew &&
              OPEN_EXISTING == kOpenExisting && FILE_ATTRIBUTE_NORMAL == kFileAttributeNormal &&
              FILE_FLAG_OPEN_REPARSE_POINT == kFileFlagOpenReparsePoint &&
              WAIT_OBJECT_0 == kWaitObject0);
static_assert(ERROR_SHARING_VIOLATION == kErrorSharingViolation &&
              ERROR_FILE_EXISTS == kErrorFileExists && ERROR_FILE_INVALID == kErrorFileInvalid);

}  // namespace

bool Win32Os::VerifyVersionAtLeast(std::uint32_t major, std::uint32_t minor,
                                   std::uint16_t service_pack_major) {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwMajorVersion = major;
  info.dwMinorVersion = minor;
  info.wServicePackMajor = service_pack_major;
  DWORDLONG mask = 0;
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                            mask) != FALSE;
}

long Win32Os::RegOpenKeyRead(const std::u16string& path, Handle* key) {
  HKEY opened = nullptr;
  const LONG result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(path), 0, KEY_READ, &opened);
  *key = reinterpret_cast<Handle>(opened);
  return result;
}

long Win32Os::RegQueryValue(Handle key, const std::u16string& name, void* buffer,
                            std::uint32_t* size) {
  DWORD bytes = *size;
  const LONG result = RegQueryValueExW(reinterpret_cast<HKEY>(key), W(name), nullptr, nullptr,
                                       static_cast<LPBYTE>(buffer), &bytes);
  *size = bytes;
  return result;
}

long Win32Os::RegCloseKey(Handle key) { return ::RegCloseKey(reinterpret_cast<HKEY>(key)); }

std::uint32_t Win32Os::GetTempPath(std::uint32_t size, char16_t* buffer) {
  return GetTempPathW(size, reinterpret_cast<wchar_t*>(buffer));
}

std::uint32_t Win32Os::GetSystemDirectory(std::uint32_t size, char16_t* buffer) {
  return GetSystemDirectoryW(reinterpret_cast<wchar_t*>(buffer), size);
}

bool Win32Os::LoadPackageResource(const void** data, std::uint32_t* size) {
  HRSRC resource = FindResourceW(module_, MAKEINTRESOURCEW(102), L"BINARY");
  if (resource == nullptr) return false;
  HGLOBAL loaded = LoadResource(module_, resource);
  if (loaded == nullptr) return false;
  *data = LockResource(loaded);
  if (*data == nullptr) return false;
  *size = SizeofResource(module_, resource);
  return true;
}

bool Win32Os::DeleteFile(const std::u16string& path) { return DeleteFileW(W(path)) != FALSE; }

Handle Win32Os::CreateFile(const std::u16string& path, std::uint32_t access, std::uint32_t share,
                           std::uint32_t disposition, std::uint32_t attributes) {
  HANDLE file = CreateFileW(W(path), access, share, nullptr, disposition, attributes, nullptr);
  return file == INVALID_HANDLE_VALUE ? 0 : reinterpret_cast<Handle>(file);
}

bool Win32Os::WriteFile(Handle file, const void* data, std::uint32_t size,
                        std::uint32_t* written) {
  DWORD done = 0;
  const BOOL ok = ::WriteFile(H(file), data, size, &done, nullptr);
  *written = done;
  return ok != FALSE;
}

bool Win32Os::ReadFile(Handle file, void* buffer, std::uint32_t size, std::uint32_t* read) {
  DWORD done = 0;
  const BOOL ok = ::ReadFile(H(file), buffer, size, &done, nullptr);
  *read = done;
  return ok != FALSE;
}

bool Win32Os::CloseHandle(Handle handle) { return ::CloseHandle(H(handle)) != FALSE; }

bool Win32Os::CreateProcess(const std::u16string& application, std::u16string& command_line,
                            Handle* process, Handle* thread) {
  std::vector<wchar_t> line(command_line.begin(), command_line.end());
  line.push_back(L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(W(application), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return false;
  }
  *process = reinterpret_cast<Handle>(info.hProcess);
  *thread = reinterpret_cast<Handle>(info.hThread);
  return true;
}

std::uint32_t Win32Os::WaitForProcess(Handle process) {
  return WaitForSingleObject(H(process), INFINITE);
}

bool Win32Os::GetExitCodeProcess(Handle process, std::uint32_t* code) {
  DWORD value = 0;
  const BOOL ok = ::GetExitCodeProcess(H(process), &value);
  *code = value;
  return ok != FALSE;
}

std::uint32_t Win32Os::GetLastError() { return ::GetLastError(); }

std::uint32_t Win32Os::FormatSystemMessage(std::uint32_t code, char16_t** buffer) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  *buffer = reinterpret_cast<char16_t*>(text);
  return length;
}

bool Win32Os::LocalFree(char16_t* buffer) { return ::LocalFree(buffer) == nullptr; }

void Win32Os::MessageBoxA(const std::string& text, const std::string& caption) {
  ::MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_ICONERROR);
}

void Win32Os::MessageBoxW(const std::u16string& text, const std::u16string& caption) {
  ::MessageBoxW(nullptr, W(text), W(caption), MB_ICONERROR);
}

void Win32Os::OutputDebugString(const std::u16string& text) { OutputDebugStringW(W(text)); }

}  // namespace bootstrap
