// Texts of the framework's result codes.
#pragma once

#include "zaq/obx/interfaces.h"
#include "zaq/obx/types.h"

namespace obx {

// The code's text: the platform table for facility 1, else the framework table. Never null.
const char16_t* ResultCodeText(result_t code);

types::wstring_t FormatResultCode(result_t code);

}  // namespace obx
