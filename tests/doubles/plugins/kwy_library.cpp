// The keyword stand-in as a loadable library (id 3): its interface object is registered so
// that the engine finds the library; it offers no operations yet.
#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "zaq/interface.h"

namespace {

class EmptyKwyLibrary final : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;
};

}  // namespace

ZAQ_DEFINE_LOADER_IDENTITY(kLibraryIdKwy)

ZAQ_LOADER_EXPORT bool InitLibrary(LoaderContext* context, const ZAQAllocator* allocator,
                                   const LibraryTableEntry*, uint32_t) {
  if (context == nullptr || context->allocator == nullptr) return false;
  ApplyLoaderContextSettings(context, allocator);
  ZAQLogFlood(u"Internal variables inited");
  if (GetOrAddLibraryRecord(context, kLibraryIdKwy) == nullptr) return false;
  return RegisterInterface<EmptyKwyLibrary>(context, kLibraryIdKwy, kInterfaceIdKwy);
}
