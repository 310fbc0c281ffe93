#include "bootstrapper.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace bootstrap {

HandleGuard::~HandleGuard() {
  if (handle_ != 0 && !os_->CloseHandle(handle_)) {
    os_->OutputDebugString(u"Error closing handle!");
  }
}

RegistryKeyGuard::~RegistryKeyGuard() {
  if (os_.RegCloseKey(key_) != static_cast<long>(kErrorSuccess)) {
    os_.OutputDebugString(u"Error closing registry key handle!");
  }
}

LocalMemoryGuard::~LocalMemoryGuard() {
  // LocalFree answers its argument on failure.
  if (buffer_ != nullptr && !os_.LocalFree(buffer_)) {
    os_.OutputDebugString(u"Error freeing message memory!");
  }
}

std::u16string JoinPath(const std::u16string& base, const std::u16string& name) {
  if (base.empty()) {
    return name;
  }
  std::u16string path = base;
  if (path.back() != u'\\') {
    path += u'\\';
  }
  return path + name;
}

std::u16string GetSystemErrorText(Os& os, std::uint32_t code, const std::u16string& default_text,
                                  const std::u16string& prefix) {
  char16_t* buffer = nullptr;
  const std::uint32_t length = os.FormatSystemMessage(code, &buffer);
  LocalMemoryGuard guard(os, buffer);
  if (length == 0 || buffer == nullptr) {
    return default_text;
  }
  return prefix + u" " + std::u16string(buffer, length);
}

void ThrowError(Os& os, std::uint32_t code) {
  throw win32_error(code, GetSystemErrorText(os, code, kUnknownError, kErrorPrefix));
}

void ThrowLastError(Os& os) { ThrowError(os, os.GetLastError()); }

void ShowErrorMessage(Os& os, const std::string& text, const std::string& caption) {
  os.MessageBoxA(text, caption);
}

int Bootstrapper::wWinMain(const std::u16string& command_line) {
  try {
    return Run(command_line);
  } catch (const texception& e) {
    os_.MessageBoxW(e.text(), settings_.wide_name);
  } catch (const std::exception& e) {
    ShowErrorMessage(os_, e.what(), settings_.name);
  }
  return -1;
}

int Bootstrapper::Run(const std::u16string& command_line) {
  if (!IsSupportedOsVersion()) {
    ShowErrorMessage(os_, kUnsupportedOsText, settings_.name);
    return -1;
  }
  std::u16string extra;
  if (IsUpgradableVersionInstalled()) {
    if (!IsInstalledLanguageCompatible()) {
      return -1;
    }
    extra = kUpgradeProperties;
  }
  // The package stays open until msiexec has ended.
  ExtractedPackage package = ExtractMsiPackage();
  const std::u16string temp = GetTempDirectoryPath();
  const std::u16string log = temp + kLogFileName;
  // msiexec writes its log elevated: whatever sits under the name goes first.
  RemoveExisting(log);
  const std::u16string arguments = BuildMsiexecArguments(package.path) + u" /l*v \"" + log +
                                   u"\"" + u" " + command_line + extra;
  const std::uint32_t code = RunMsiexec(GetSystemDirectoryPath(), u"msiexec.exe", arguments);
  return static_cast<int>(code);
}

bool Bootstrapper::IsSupportedOsVersion() { return os_.VerifyVersionAtLeast(6, 1, 0); }

bool Bootstrapper::IsUpgradableVersionInstalled() {
  const std::u16string key = GetUninstallKeyPath();
  const RegistryDword major = ReadRegistryDword(key, u"VersionMajor");
  if (!major.found || major.value != 9) {
    return false;
  }
  const RegistryDword minor = ReadRegistryDword(key, u"VersionMinor");
  return minor.found && minor.value >= 2 && minor.value <= 4;
}

bool Bootstrapper::IsInstalledLanguageCompatible() {
  const RegistryDword language = ReadRegistryDword(GetUninstallKeyPath(), u"Language");
  if (!language.found || language.value == 1033) {
    return true;
  }
  ShowErrorMessage(os_, kLanguageText, settings_.name);
  return false;
}

void Bootstrapper::RemoveExisting(const std::u16string& path) {
  if (!os_.DeleteFile(path)) {
    const std::uint32_t code = os_.GetLastError();
    if (code != kErrorFileNotFound) {
      ThrowError(os_, code);
    }
  }
}

ExtractedPackage Bootstrapper::ExtractMsiPackage() {
  const void* data = nullptr;
  std::uint32_t size = 0;
  if (!os_.LoadPackageResource(&data, &size) || data == nullptr || size == 0) {
    ThrowLastError(os_);
  }
  std::u16string path = JoinPath(GetTempDirectoryPath(), kPackageFileName);
  // Delete, then create new: a link planted under the name is removed, never written through.
  RemoveExisting(path);
  {
    const HandleGuard file(os_, os_.CreateFile(path, kGenericRead | kGenericWrite, kFileShareRead,
                                               kCreateNew, kFileAttributeNormal));
    if (file.get() == 0) {
      ThrowLastError(os_);
    }
    std::uint32_t written = 0;
    if (!os_.WriteFile(file.get(), data, size, &written) || written != size) {
      ThrowLastError(os_);
    }
  }
  // Windows Installer opens the package without sharing it with a writer: the writing handle
  // is closed, and a reading one that shares only reading holds the file instead. A link put
  // under the name meanwhile is opened itself, not followed.
  const Handle held = os_.CreateFile(path, kGenericRead, kFileShareRead, kOpenExisting,
                                     kFileAttributeNormal | kFileFlagOpenReparsePoint);
  if (held == 0) {
    ThrowLastError(os_);
  }
  ExtractedPackage package{std::move(path), HandleGuard(os_, held)};
  // Between the two handles another process could change the file; from here on nobody can.
  if (!HoldsExactly(held, data, size)) {
    ThrowError(os_, kErrorFileInvalid);
  }
  return package;
}

bool Bootstrapper::HoldsExactly(Handle file, const void* data, std::uint32_t size) {
  const auto* expected = static_cast<const unsigned char*>(data);
  std::vector<unsigned char> chunk(64 * 1024);
  std::uint32_t at = 0;
  for (;;) {
    std::uint32_t read = 0;
    if (!os_.ReadFile(file, chunk.data(), static_cast<std::uint32_t>(chunk.size()), &read)) {
      ThrowLastError(os_);
    }
    if (read == 0) {
      return at == size;
    }
    if (read > size - at || !std::equal(chunk.begin(), chunk.begin() + read, expected + at)) {
      return false;
    }
    at += read;
  }
}

std::u16string Bootstrapper::BuildMsiexecArguments(const std::u16string& package_path) const {
  return u"/i \"" + package_path + u"\"";
}

std::uint32_t Bootstrapper::RunMsiexec(const std::u16string& system_directory,
                                       const std::u16string& program,
                                       const std::u16string& arguments) {
  const std::u16string application = JoinPath(system_directory, program);
  std::u16string command_line = program + u" " + arguments;
  Handle process = 0;
  Handle thread = 0;
  if (!os_.CreateProcess(application, command_line, &process, &thread)) {
    ThrowLastError(os_);
  }
  // Close results are ignored, as the handles are no longer needed.
  struct Close {
    Os& os;
    Handle process, thread;
    ~Close() {
      os.CloseHandle(process);
      os.CloseHandle(thread);
    }
  } close{os_, process, thread};
  if (os_.WaitForProcess(process) != kWaitObject0) {
    ThrowLastError(os_);
  }
  std::uint32_t code = 0;
  if (!os_.GetExitCodeProcess(process, &code)) {
    ThrowLastError(os_);
  }
  return code;
}

std::u16string Bootstrapper::GetUninstallKeyPath() const {
  return std::u16string(kUninstallKey) + settings_.code;
}

RegistryDword Bootstrapper::ReadRegistryDword(const std::u16string& key_path,
                                              const std::u16string& value_name) {
  Handle key = 0;
  const long opened = os_.RegOpenKeyRead(key_path, &key);
  if (opened == static_cast<long>(kErrorFileNotFound)) {
    return {};
  }
  if (opened != static_cast<long>(kErrorSuccess)) {
    ThrowError(os_, static_cast<std::uint32_t>(opened));
  }
  RegistryKeyGuard guard(os_, key);
  std::uint32_t value = 0;
  std::uint32_t size = sizeof(value);
  const long queried = os_.RegQueryValue(key, value_name, &value, &size);
  if (queried == static_cast<long>(kErrorFileNotFound)) {
    return {};
  }
  if (queried != static_cast<long>(kErrorSuccess)) {
    ThrowError(os_, static_cast<std::uint32_t>(queried));
  }
  return {true, value};
}

namespace {

template <typename Query>
std::u16string QueryDirectory(Os& os, Query query) {
  const std::uint32_t size = query(0, nullptr);
  if (size == 0) {
    ThrowLastError(os);
  }
  std::vector<char16_t> buffer(static_cast<std::size_t>(size) + 1, u'\0');
  if (query(size + 1, buffer.data()) == 0) {
    ThrowLastError(os);
  }
  return std::u16string(buffer.data());
}

}  // namespace

std::u16string Bootstrapper::GetSystemDirectoryPath() {
  return QueryDirectory(os_, [this](std::uint32_t size, char16_t* buffer) {
    return os_.GetSystemDirectory(size, buffer);
  });
}

std::u16string Bootstrapper::GetTempDirectoryPath() {
  return QueryDirectory(
      os_, [this](std::uint32_t size, char16_t* buffer) { return os_.GetTempPath(size, buffer); });
}

}  // namespace bootstrap
