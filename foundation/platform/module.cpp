#include "foundation/platform/module.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>

#include "foundation/platform/utf.h"

namespace {

// Trivially destructible on purpose: a thread_local with a destructor would keep a library
// that carries this code from being unloaded by dlclose.
constexpr size_t kErrorCapacity = 512;
thread_local char16_t t_error[kErrorCapacity];

void SetError(std::u16string_view text) {
  size_t n = text.size() < kErrorCapacity - 1 ? text.size() : kErrorCapacity - 1;
  std::memcpy(t_error, text.data(), n * sizeof(char16_t));
  t_error[n] = 0;
}

// Without allocating: dlerror's text is converted unit by unit into the buffer.
void SetErrorFromDl(const char16_t* fallback) {
  const char* text = dlerror();
  if (text == nullptr) {
    SetError(fallback);
    return;
  }
  size_t length = std::strlen(text);
  size_t out = 0;
  for (size_t i = 0; i < length && out + 2 < kErrorCapacity;) {
    char32_t cp = ZAQDecodeNext(text, length, &i);
    out += ZAQEncodeUtf16(cp, t_error + out);
  }
  t_error[out] = 0;
}

}  // namespace

bool ZAQModuleFileName(const char16_t* path, std::string& out) noexcept try {
  out.clear();
  std::u16string_view wide(path != nullptr ? path : u"");
  if (wide.empty()) return false;
  std::u16string normalised(wide);
  for (char16_t& c : normalised) {
    if (c == u'\\') c = u'/';
  }
  if (normalised.find(u'/') == std::u16string::npos) normalised.insert(0, u"./");
  return ZAQUtf16ToUtf8(normalised, out, ZAQUtfMode::kRefuse) &&
         out.find('\0') == std::string::npos;
} catch (...) {
  out.clear();
  return false;
}

ZAQModule ZAQLoadModule(const char16_t* path) noexcept try {
  std::string file;
  if (!ZAQModuleFileName(path, file)) {
    SetError(u"The file name is empty, not valid UTF-16, or there is no memory for it.");
    return nullptr;
  }
  dlerror();
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) SetErrorFromDl(u"The module could not be loaded.");
  return module;
} catch (...) {
  SetError(u"Not enough memory to load the module.");
  return nullptr;
}

void* ZAQGetModuleSymbol(ZAQModule module, const char* name) noexcept {
  if (module == nullptr || name == nullptr) {
    SetError(u"Invalid module handle or name.");
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(module, name);
  if (symbol == nullptr) {
    SetErrorFromDl(u"The specified procedure could not be found.");
    return nullptr;
  }
  // dlsym also searches the module's dependencies; only the module's own exports count.
  struct link_map* own = nullptr;
  Dl_info info;
  struct link_map* found = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &own) != 0 ||
      dladdr1(symbol, &info, reinterpret_cast<void**>(&found), RTLD_DL_LINKMAP) == 0 ||
      found != own) {
    SetError(u"The specified procedure could not be found.");
    return nullptr;
  }
  return symbol;
}

bool ZAQFreeModule(ZAQModule module) noexcept {
  if (module == nullptr) {
    SetError(u"Invalid module handle.");
    return false;
  }
  dlerror();
  if (dlclose(module) != 0) {
    SetErrorFromDl(u"The module could not be released.");
    return false;
  }
  return true;
}

const char16_t* ZAQModuleErrorText() { return t_error; }
