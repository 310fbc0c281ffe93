// The texts of a build's error record: the codes, the compiler's sub-codes and one line
// describing a message for a log.
#pragma once

#include "zaq/filtration.h"

const char* cf_build_error_text(int code);
// Null for 0.
const char* cf_compile_message_text(int sub_code);
// The buffer; an empty text for a null record, a null buffer or size 0.
char16_t* cf_format_compile_error(const cf_compile_message* message, char16_t* buffer, int size,
                                  bool include_file_name);
