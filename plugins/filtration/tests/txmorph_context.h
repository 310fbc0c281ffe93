// Test helper: the code-page library loaded once into a loader context, for the UTF-8 mode
// of the linguistic charsets and the processor.
#pragma once

#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "zaq/txmorph.h"

namespace filtration_test {

class TxMorph {
 public:
  static LoaderContext* Context() {
    static TxMorph instance;
    return instance.context_.get();
  }
  static txmorph_interface* Interface() {
    return FindInterfaceAs<txmorph_interface>(Context(), kInterfaceIdTxMorph);
  }

 private:
  TxMorph() {
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    if (context_) context_.Load(kLibraryIdTxMorph);
  }
  host::LoaderContextOwner context_;
};

}  // namespace filtration_test
