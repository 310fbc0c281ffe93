// Dynamic modules (LoadLibraryW, GetProcAddress, FreeLibrary) over dlopen, dlsym and dlclose.
#pragma once

#include <string>

using ZAQModule = void*;

// None of these throws.

// Loads the file with RTLD_NOW | RTLD_LOCAL. The wide path may use '\' or '/'. A name without
// a separator is taken as a file in the current folder, never searched for on the library
// path, so a path names a file and nothing else. Null on failure; see ZAQModuleErrorText.
ZAQModule ZAQLoadModule(const char16_t* path) noexcept;

// The module's own export (not one of its dependencies'), or null.
void* ZAQGetModuleSymbol(ZAQModule module, const char* name) noexcept;

// False when the module could not be released.
bool ZAQFreeModule(ZAQModule module) noexcept;

// The text of the last failure of these calls on this thread (valid until the next call).
const char16_t* ZAQModuleErrorText();

// The UTF-8 file name handed to the OS for a wide path; false for an empty or ill-formed path.
bool ZAQModuleFileName(const char16_t* path, std::string& out) noexcept;
