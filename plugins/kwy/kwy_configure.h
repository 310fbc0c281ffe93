// Writing a version-1 configuration into "kwy.map": parse, resolve, merge under the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zaq/check_callbacks.h"

namespace kwy {

// 1, -10 the map cannot be used, -11 the configuration failed; the reason in *error.
int32_t ConfigureFromText(const ZAQCheckCallbacks* callbacks, const char* text, size_t length,
                          const char16_t* map_path, std::string* error);
int32_t ConfigureFromFile(const ZAQCheckCallbacks* callbacks, const char16_t* file,
                          const char16_t* map_path, std::string* error);

}  // namespace kwy
