// The charset table (row = id) and the alias table that turns charset names into ids.
#pragma once

#include <cstddef>

#include "zaq/txmorph.h"

namespace txmorph {

// The canonical name of a row, or null for an empty row or an id outside 1..112.
const char* CharsetName(txmorph_charset_id id);

// The id of a charset name (case-insensitive, at most 18 bytes), or 0.
txmorph_charset_id CharsetId(const char* name);

// The name under which ICU opens the row's converter; differs from CharsetName where ICU
// lacks a converter of the table's name. Null for an empty row.
const char* IcuConverterName(txmorph_charset_id id);

constexpr size_t kAliasMaxLength = 18;

}  // namespace txmorph
