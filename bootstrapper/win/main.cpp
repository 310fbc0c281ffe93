// windows.h comes through win32_os.h, which undoes its macros that clash with the Os names.
#include "bootstrapper/win/win32_os.h"

#include "bootstrapper/core/bootstrapper.h"
#include "product.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR command_line, int) {
  bootstrap::Win32Os os(instance);
  bootstrap::ProductSettings settings{ZAQ_PRODUCT_NAME, ZAQ_PRODUCT_NAME_W, ZAQ_PRODUCT_CODE_W};
  bootstrap::Bootstrapper program(os, std::move(settings));
  const auto* text = reinterpret_cast<const char16_t*>(command_line != nullptr ? command_line : L"");
  return program.wWinMain(text);
}
