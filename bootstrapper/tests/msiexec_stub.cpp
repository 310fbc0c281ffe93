// Stands in for the system's msiexec in the wine smoke test: records its command line in the
// file named by ZAQ_STUB_RECORD and ends with the code in ZAQ_STUB_EXIT.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int wmain() {
  const wchar_t* record = _wgetenv(L"ZAQ_STUB_RECORD");
  if (record != nullptr) {
    FILE* out = _wfopen(record, L"wb");
    if (out != nullptr) {
      const wchar_t* line = GetCommandLineW();
      std::fwrite(line, sizeof(wchar_t), wcslen(line), out);
      std::fclose(out);
    }
  }
  const wchar_t* code = _wgetenv(L"ZAQ_STUB_EXIT");
  return code != nullptr ? _wtoi(code) : 0;
}
