// The engine's lookups of the interfaces it works with: the first item of the context with
// the id, or null.
#pragma once

#include "foundation/loader/loader.h"
#include "zaq/engine_interface.h"
#include "zaq/imq.h"
#include "zaq/txmorph.h"

inline EngineInterface* GetEngineInterface(const LoaderContext* context) {
  return FindInterfaceAs<EngineInterface>(context, kInterfaceIdEngine);
}
inline txmorph_interface* GetTxmorphInterface(const LoaderContext* context) {
  return FindInterfaceAs<txmorph_interface>(context, kInterfaceIdTxMorph);
}
inline IMQLibraryInterface* GetIMQLibraryInterface(const LoaderContext* context) {
  return FindInterfaceAs<IMQLibraryInterface>(context, kInterfaceIdImq);
}
