// The deliverable's entry: the loader exports and InitLibrary.
#include "foundation/loader/loader.h"
#include "ostrel/library/ostrel_interface.h"

ZAQ_DEFINE_LOADER_IDENTITY(kLibraryIdOstrel)

ZAQ_LOADER_EXPORT bool InitLibrary(LoaderContext* context, const ZAQAllocator* allocator,
                                   const LibraryTableEntry* table, uint32_t rows) {
  return ostrel::InitOstrelLibrary(context, allocator, table, rows);
}
