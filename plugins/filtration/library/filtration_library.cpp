// The deliverable's entry: the loader exports and InitLibrary, which loads the code-page
// library first (every text operation needs it) and then registers the interface object.
#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "plugins/filtration/library/filtration_interface.h"
#include "zaq/filtration.h"

ZAQ_DEFINE_LOADER_IDENTITY(kLibraryIdFiltration)

ZAQ_LOADER_EXPORT bool InitLibrary(LoaderContext* context, const ZAQAllocator* allocator,
                                   const LibraryTableEntry* table, uint32_t rows) {
  if (context == nullptr) return false;
  ApplyLoaderContextSettings(context, allocator);
  ZAQLogFlood(u"Internal variables inited");
  if (!LoadDependency(context, allocator, kLibraryIdTxMorph, table, rows)) return false;
  if (GetOrAddLibraryRecord(context, kLibraryIdFiltration) == nullptr) return false;
  return RegisterInterface<filtration::FiltrationInterface>(context, kLibraryIdFiltration,
                                                           kFiltrationInterfaceId);
}
