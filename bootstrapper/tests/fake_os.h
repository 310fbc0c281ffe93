// A scripted Windows for the bootstrapper's core: a registry of DWORD values, a temporary
// folder of files with every open recorded and Windows' sharing rule applied, one package
// resource, msiexec runs and the boxes shown.
#pragma once

#include <algorithm>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bootstrapper/core/os.h"

namespace bootstrap::testing {

struct FakeFile {
  std::string bytes;           // of a link: the link's own (empty) data
  bool is_link = false;        // a planted link: opening it reaches the target
  std::string* target = nullptr;
};

// One CreateFileW call as it was asked.
struct FileOpen {
  std::u16string path;
  std::uint32_t access, share, disposition, attributes;
  bool granted;
};

struct Box {
  bool wide;
  std::u16string text;     // wide boxes
  std::string narrow;      // narrow boxes
  std::u16string caption;
  std::string narrow_caption;
};

class FakeOs : public Os {
 public:
  // Windows version.
  std::uint32_t major = 10, minor = 0;
  std::uint16_t service_pack = 0;

  // Registry: key path -> values; a value of more than 4 bytes is a vector.
  std::map<std::u16string, std::map<std::u16string, std::vector<std::uint8_t>>> registry;
  long open_key_error = 0;  // forced RegOpenKeyExW result when non-zero
  long close_key_error = 0;

  std::u16string temp = u"C:\\Users\\A User\\AppData\\Local\\Temp\\";
  std::u16string system = u"C:\\Windows\\system32";
  bool temp_fails = false, system_fails = false;

  std::optional<std::string> resource = std::string("MSI-PACKAGE-BYTES");
  std::map<std::u16string, FakeFile> files;
  bool create_fails = false, write_fails = false, read_fails = false, close_fails = false;
  std::uint32_t delete_error = 0;  // forced DeleteFileW failure
  std::vector<FileOpen> opens;
  // Another process's turn, after each handle of ours is closed.
  std::function<void(FakeOs&)> after_close;

  // msiexec.
  bool process_fails = false, wait_fails = false, exit_code_fails = false;
  std::uint32_t exit_code = 0;
  std::vector<std::u16string> applications, command_lines;
  // While msiexec ran: whether Windows Installer's own open of the package (reading, sharing
  // reading only) was granted, and whether another process could have opened the package
  // for writing or removed it.
  bool installer_opened_package = false;
  bool package_writable_during_run = false;
  bool package_removable_during_run = false;

  std::uint32_t last_error = 0;
  std::map<std::uint32_t, std::u16string> messages = {
      {5, u"Access is denied.\r\n"},
      {2, u"The system cannot find the file specified.\r\n"},
      {234, u"More data is available.\r\n"},
      {1, u"Incorrect function.\r\n"},
      {32, u"The process cannot access the file because it is being used by another process.\r\n"},
      {1006, u"The volume for a file has been externally altered so that the opened file is no "
             u"longer valid.\r\n"}};
  bool local_free_fails = false;

  std::vector<Box> boxes;
  std::vector<std::u16string> debug;
  int open_handles = 0;

  void SetDword(const std::u16string& key, const std::u16string& name, std::uint32_t v) {
    std::vector<std::uint8_t> bytes(4);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
    registry[key][name] = bytes;
  }

  bool VerifyVersionAtLeast(std::uint32_t ma, std::uint32_t mi, std::uint16_t sp) override {
    if (major != ma) return major > ma;
    if (minor != mi) return minor > mi;
    return service_pack >= sp;
  }

  long RegOpenKeyRead(const std::u16string& path, Handle* key) override {
    if (open_key_error != 0) return open_key_error;
    auto it = registry.find(path);
    if (it == registry.end()) return kErrorFileNotFound;
    keys_.push_back(&it->second);
    *key = keys_.size();
    ++open_handles;
    return 0;
  }
  long RegQueryValue(Handle key, const std::u16string& name, void* buffer,
                     std::uint32_t* size) override {
    auto& values = *keys_.at(key - 1);
    auto it = values.find(name);
    if (it == values.end()) return kErrorFileNotFound;
    if (it->second.size() > *size) return kErrorMoreData;
    std::copy(it->second.begin(), it->second.end(), static_cast<std::uint8_t*>(buffer));
    *size = static_cast<std::uint32_t>(it->second.size());
    return 0;
  }
  long RegCloseKey(Handle) override {
    --open_handles;
    return close_key_error;
  }

  std::uint32_t Directory(const std::u16string& text, bool fails, std::uint32_t size,
                          char16_t* buffer) {
    if (fails) {
      last_error = 5;
      return 0;
    }
    const auto needed = static_cast<std::uint32_t>(text.size() + 1);
    if (size < needed) return needed;
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = u'\0';
    return static_cast<std::uint32_t>(text.size());
  }
  std::uint32_t GetTempPath(std::uint32_t size, char16_t* buffer) override {
    return Directory(temp, temp_fails, size, buffer);
  }
  std::uint32_t GetSystemDirectory(std::uint32_t size, char16_t* buffer) override {
    return Directory(system, system_fails, size, buffer);
  }

  bool LoadPackageResource(const void** data, std::uint32_t* size) override {
    if (!resource) {
      last_error = 1813;  // no message for it in this fake: "UnknownError"
      return false;
    }
    *data = resource->data();
    *size = static_cast<std::uint32_t>(resource->size());
    if (resource->empty()) last_error = 1;
    return true;
  }

  // Windows' sharing rule: an open is granted only when every open handle of the file
  // shares what it asks for, and it shares what every open handle has.
  bool SharingAllows(const std::u16string& path, std::uint32_t access, std::uint32_t share) const {
    constexpr std::uint32_t kShareWrite = 0x2;
    for (const auto& [handle, open] : handles_) {
      if (open.path != path) continue;
      if (((access & kGenericRead) && !(open.share & kFileShareRead)) ||
          ((access & kGenericWrite) && !(open.share & kShareWrite)) ||
          ((open.access & kGenericRead) && !(share & kFileShareRead)) ||
          ((open.access & kGenericWrite) && !(share & kShareWrite))) {
        return false;
      }
    }
    return true;
  }
  int HandlesOn(const std::u16string& path) const {
    int n = 0;
    for (const auto& [handle, open] : handles_) n += open.path == path;
    return n;
  }

  bool DeleteFile(const std::u16string& path) override {
    if (delete_error != 0) {
      last_error = delete_error;
      return false;
    }
    if (files.count(path) == 0) {
      last_error = kErrorFileNotFound;
      return false;
    }
    // None of our opens shares deleting.
    if (HandlesOn(path) != 0) {
      last_error = kErrorSharingViolation;
      return false;
    }
    files.erase(path);
    return true;
  }
  Handle CreateFile(const std::u16string& path, std::uint32_t access, std::uint32_t share,
                    std::uint32_t disposition, std::uint32_t attributes) override {
    opens.push_back({path, access, share, disposition, attributes, false});
    const bool exists = files.count(path) != 0;
    if (create_fails) {
      last_error = kErrorAccessDenied;
      return 0;
    }
    if (disposition == kCreateNew && exists) {
      last_error = kErrorFileExists;
      return 0;
    }
    if (disposition == kOpenExisting && !exists) {
      last_error = kErrorFileNotFound;
      return 0;
    }
    if (!SharingAllows(path, access, share)) {
      last_error = kErrorSharingViolation;
      return 0;
    }
    opens.back().granted = true;
    files[path];  // made by CREATE_NEW
    const Handle handle = ++next_handle_;
    handles_[handle] = {path, access, share, (attributes & kFileFlagOpenReparsePoint) != 0, 0};
    ++open_handles;
    return handle;
  }
  bool WriteFile(Handle file, const void* data, std::uint32_t size,
                 std::uint32_t* written) override {
    OpenFile& open = handles_.at(file);
    if (write_fails || !(open.access & kGenericWrite)) {
      last_error = kErrorAccessDenied;
      return false;
    }
    Bytes(open).assign(static_cast<const char*>(data), size);
    *written = size;
    return true;
  }
  bool ReadFile(Handle file, void* buffer, std::uint32_t size, std::uint32_t* read) override {
    OpenFile& open = handles_.at(file);
    if (read_fails || !(open.access & kGenericRead)) {
      last_error = kErrorAccessDenied;
      return false;
    }
    const std::string& bytes = Bytes(open);
    const std::size_t n = open.position < bytes.size() ? std::min<std::size_t>(size, bytes.size() - open.position) : 0;
    std::copy_n(bytes.data() + open.position, n, static_cast<char*>(buffer));
    open.position += n;
    *read = static_cast<std::uint32_t>(n);
    return true;
  }
  bool CloseHandle(Handle handle) override {
    --open_handles;
    const bool file = handles_.erase(handle) != 0;
    if (file && after_close) after_close(*this);
    if (close_fails) {
      last_error = 6;
      return false;
    }
    return true;
  }

  bool CreateProcess(const std::u16string& application, std::u16string& command_line,
                     Handle* process, Handle* thread) override {
    applications.push_back(application);
    command_lines.push_back(command_line);
    if (process_fails) {
      last_error = 2;
      return false;
    }
    *process = ++next_handle_;
    *thread = ++next_handle_;
    open_handles += 2;
    return true;
  }
  std::uint32_t WaitForProcess(Handle) override {
    // msiexec runs now: Windows Installer opens the package reading, sharing reading only.
    const std::u16string package = temp + u"qlxinstall80.msi";
    constexpr std::uint32_t kShareAll = 0x7;
    installer_opened_package = files.count(package) != 0 &&
                               SharingAllows(package, kGenericRead, kFileShareRead);
    package_writable_during_run = SharingAllows(package, kGenericWrite, kShareAll);
    package_removable_during_run = HandlesOn(package) == 0;
    if (wait_fails) {
      last_error = 6;
      return 0xFFFFFFFFu;
    }
    return kWaitObject0;
  }
  bool GetExitCodeProcess(Handle, std::uint32_t* code) override {
    if (exit_code_fails) {
      last_error = 6;
      return false;
    }
    *code = exit_code;
    return true;
  }

  std::uint32_t GetLastError() override { return last_error; }

  std::uint32_t FormatSystemMessage(std::uint32_t code, char16_t** buffer) override {
    auto it = messages.find(code);
    if (it == messages.end()) return 0;
    allocated_.push_back(it->second);
    *buffer = allocated_.back().data();
    return static_cast<std::uint32_t>(it->second.size());
  }
  bool LocalFree(char16_t*) override { return !local_free_fails; }

  void MessageBoxA(const std::string& text, const std::string& caption) override {
    boxes.push_back({false, {}, text, {}, caption});
  }
  void MessageBoxW(const std::u16string& text, const std::u16string& caption) override {
    boxes.push_back({true, text, {}, caption, {}});
  }
  void OutputDebugString(const std::u16string& text) override { debug.push_back(text); }

 private:
  struct OpenFile {
    std::u16string path;
    std::uint32_t access, share;
    bool link_itself;  // opened with FILE_FLAG_OPEN_REPARSE_POINT
    std::size_t position;
  };
  // A link's target, unless the link itself was opened.
  std::string& Bytes(const OpenFile& open) {
    FakeFile& f = files.at(open.path);
    return f.is_link && !open.link_itself ? *f.target : f.bytes;
  }

  std::vector<std::map<std::u16string, std::vector<std::uint8_t>>*> keys_;
  std::map<Handle, OpenFile> handles_;
  Handle next_handle_ = 100;
  std::list<std::u16string> allocated_;
};

}  // namespace bootstrap::testing
