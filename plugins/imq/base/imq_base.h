// The signature base over a storage file. This build keeps the base's configuration; it has
// no signature sections yet, so every section lookup answers "not found".
#pragma once

#include "zaq/imq.h"

namespace imq {

IMQBase* CreateBase(fstorage* storage, const ZAQAllocator* allocator, int access);
void DestroyBase(IMQBase* base);

}  // namespace imq
