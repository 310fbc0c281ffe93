// Stands in for the system's msiexec in the wine smoke test: records its command line in the
// file named by ZAQ_STUB_RECORD, opens the package named after "/i" as Windows Installer does
// (reading, sharing reading only) and ends with the code in ZAQ_STUB_EXIT. A package that
// another process could open for writing ends it with 1620, one it cannot open with 1619.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The quoted path after "/i", or empty.
std::wstring PackagePath(const wchar_t* line) {
  const std::wstring text(line);
  const size_t start = text.find(L"/i \"");
  if (start == std::wstring::npos) return {};
  const size_t end = text.find(L'"', start + 4);
  return end == std::wstring::npos ? std::wstring() : text.substr(start + 4, end - start - 4);
}

}  // namespace

int wmain() {
  const wchar_t* line = GetCommandLineW();
  const wchar_t* record = _wgetenv(L"ZAQ_STUB_RECORD");
  if (record != nullptr) {
    FILE* out = _wfopen(record, L"wb");
    if (out != nullptr) {
      std::fwrite(line, sizeof(wchar_t), wcslen(line), out);
      std::fclose(out);
    }
  }
  const std::wstring package = PackagePath(line);
  HANDLE writer = CreateFileW(package.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (writer != INVALID_HANDLE_VALUE) {
    CloseHandle(writer);
    return 1620;
  }
  HANDLE file = CreateFileW(package.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1619;
  CloseHandle(file);
  const wchar_t* code = _wgetenv(L"ZAQ_STUB_EXIT");
  return code != nullptr ? _wtoi(code) : 0;
}
