// The adapter's loader identity: library id 5. It has no InitLibrary, so the loader never
// loads it as a dependency.
#include "zaq/loader.h"

ZAQ_DEFINE_LOADER_IDENTITY(kLibraryIdEngineObx)
