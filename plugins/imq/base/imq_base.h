// The signature base over a storage file: its configuration and its checked sections.
#pragma once

#include "zaq/imq.h"

namespace imq {

IMQBase* CreateBase(fstorage* storage, const ZAQAllocator* allocator, int access);
void DestroyBase(IMQBase* base);

}  // namespace imq
