// The installer bootstrapper's decisions and texts, over the Os interface, so that every path
// runs natively in the tests and unchanged in the Windows program.
#pragma once

#include <cstdint>
#include <string>

#include "os.h"

namespace bootstrap {

// The program's exception: one wide text.
class texception {
 public:
  explicit texception(std::u16string text) : text_(std::move(text)) {}
  virtual ~texception() = default;
  const std::u16string& text() const { return text_; }

 private:
  std::u16string text_;
};

// A failing Windows call, described by the system's text for its code.
class win32_error : public texception {
 public:
  win32_error(std::uint32_t code, std::u16string text) : texception(std::move(text)), code_(code) {}
  std::uint32_t code() const { return code_; }

 private:
  std::uint32_t code_;
};

struct ProductSettings {
  std::string name;          // caption of the narrow boxes
  std::u16string wide_name;  // caption of the wide boxes
  std::u16string code;       // the GUID in braces under the uninstall key
};

inline constexpr char16_t kPackageFileName[] = u"qlxinstall80.msi";
inline constexpr char16_t kLogFileName[] = u"qlxinstall.log";
inline constexpr char16_t kUninstallKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
inline constexpr char16_t kUpgradeProperties[] =
    u" REINSTALLMODE=vamus REINSTALL=ALL MSIENFORCEUPGRADECOMPONENTRULES=1";
inline constexpr char kUnsupportedOsText[] = "This OS version is not supported.";
inline constexpr char kLanguageText[] =
    "Incorrect language version. Make sure that the language of the installation package "
    "matches the language of the currently installed application.";
inline constexpr char16_t kErrorPrefix[] =
    u"Error encountered while performing the operation. Error details:";
inline constexpr char16_t kUnknownError[] = u"UnknownError";

// Closes a file or process handle when the scope ends; a failing close goes to the debugger.
class HandleGuard {
 public:
  HandleGuard(Os& os, Handle handle) : os_(&os), handle_(handle) {}
  HandleGuard(HandleGuard&& other) noexcept : os_(other.os_), handle_(other.handle_) {
    other.handle_ = 0;
  }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  HandleGuard& operator=(HandleGuard&&) = delete;
  ~HandleGuard();
  Handle get() const { return handle_; }

 private:
  Os* os_;
  Handle handle_;
};

// Closes a registry key when the scope ends.
class RegistryKeyGuard {
 public:
  RegistryKeyGuard(Os& os, Handle key) : os_(os), key_(key) {}
  RegistryKeyGuard(const RegistryKeyGuard&) = delete;
  RegistryKeyGuard& operator=(const RegistryKeyGuard&) = delete;
  ~RegistryKeyGuard();

 private:
  Os& os_;
  Handle key_;
};

// Frees a FormatMessageW buffer when the scope ends.
class LocalMemoryGuard {
 public:
  LocalMemoryGuard(Os& os, char16_t* buffer) : os_(os), buffer_(buffer) {}
  LocalMemoryGuard(const LocalMemoryGuard&) = delete;
  LocalMemoryGuard& operator=(const LocalMemoryGuard&) = delete;
  ~LocalMemoryGuard();

 private:
  Os& os_;
  char16_t* buffer_;
};

// The package written to the temporary folder. Once written it is held through a handle that
// only reads and shares only reading, until msiexec has ended: Windows Installer can open it,
// and no other process can change, replace or remove it under the elevated run.
struct ExtractedPackage {
  std::u16string path;
  HandleGuard file;
};

struct RegistryDword {
  bool found = false;
  std::uint32_t value = 0;
};

std::u16string JoinPath(const std::u16string& base, const std::u16string& name);
std::u16string GetSystemErrorText(Os& os, std::uint32_t code, const std::u16string& default_text,
                                  const std::u16string& prefix);
[[noreturn]] void ThrowError(Os& os, std::uint32_t code);
[[noreturn]] void ThrowLastError(Os& os);
void ShowErrorMessage(Os& os, const std::string& text, const std::string& caption);

class Bootstrapper {
 public:
  Bootstrapper(Os& os, ProductSettings settings) : os_(os), settings_(std::move(settings)) {}

  // The whole run: the exit code of msiexec, or -1 after a refusal or failure.
  int wWinMain(const std::u16string& command_line);

  bool IsSupportedOsVersion();
  bool IsUpgradableVersionInstalled();
  bool IsInstalledLanguageCompatible();
  ExtractedPackage ExtractMsiPackage();
  std::u16string BuildMsiexecArguments(const std::u16string& package_path) const;
  std::uint32_t RunMsiexec(const std::u16string& system_directory, const std::u16string& program,
                           const std::u16string& arguments);
  std::u16string GetUninstallKeyPath() const;
  RegistryDword ReadRegistryDword(const std::u16string& key_path, const std::u16string& value_name);
  std::u16string GetSystemDirectoryPath();
  std::u16string GetTempDirectoryPath();

 private:
  int Run(const std::u16string& command_line);
  // Deletes a file of that name (a planted link is removed, not followed); absent is fine.
  void RemoveExisting(const std::u16string& path);
  // Whether the file read from its start holds exactly these bytes.
  bool HoldsExactly(Handle file, const void* data, std::uint32_t size);

  Os& os_;
  ProductSettings settings_;
};

}  // namespace bootstrap
