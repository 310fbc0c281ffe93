// The compilers of signature texts into update sections: the MD5 kinds here, the trie kinds
// in trie_compilers.h.
#pragma once

#include <cstdint>

#include "zaq/imq.h"

namespace imq {

// Type 1 (section 0x5B0000) and 11 (0x5B0011); null for other types and without allocator.
IMQCompiler* CreateCompilerForType(const ZAQAllocator* allocator, uint32_t type, void* classifier);
IMQCompiler* CreateMd5Compiler(const ZAQAllocator* allocator, uint32_t section_id);
void DestroyCompiler(IMQCompiler* compiler);

// (length + 1) / 2 bytes, each two characters read as hexadecimal up to the first other one.
void HexTextToBytes(const char* text, uint32_t length, uint8_t* out);

}  // namespace imq
