#include "foundation/platform/syserror.h"

#include <dlfcn.h>

#include <cstring>

#include "foundation/platform/utf.h"

std::u16string ZAQSystemErrorText(int error_number) {
  char buffer[256] = {};
  // GNU strerror_r returns the text, which may or may not be the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return ZAQToUtf16(text != nullptr ? text : "");
}

std::u16string ZAQLastLoaderErrorText() {
  const char* text = dlerror();
  return text != nullptr ? ZAQToUtf16(text) : std::u16string();
}
