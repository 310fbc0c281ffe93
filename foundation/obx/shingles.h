// The shingles searcher and writer of the engine: a stub whose every operation does nothing
// and succeeds with 0x20000000, made through the framework with the host's service locator.
#pragma once

#include "foundation/core/memory.h"
#include "foundation/obx/object.h"
#include "foundation/strings/testring.h"
#include "zaq/obx/search.h"

namespace autox {

class ShinglesSearcherStub : public ISearcher, public ISerializable, public ISearchWriter {
 public:
  using Interfaces = obx::InterfaceList<ISearcher, ISerializable, ISearchWriter>;
  virtual ~ShinglesSearcherStub() = default;

  obx::result_t Search(const uint64_t*, size_t, SearchResultRange* out) override;
  obx::result_t SearchNearest(const uint64_t*, size_t, uint32_t, SearchResultRange* out) override;
  obx::result_t Load(const obx::types::wstring_t&) override { return obx::errors::kDone; }
  obx::result_t OpenForWriting(const obx::types::wstring_t&) override { return obx::errors::kDone; }
  obx::result_t Save() override { return obx::errors::kDone; }
  obx::result_t AddDocument(uint64_t, const uint64_t*, size_t) override { return obx::errors::kDone; }
  obx::result_t Commit() override { return obx::errors::kDone; }
  obx::result_t RemoveDocument(uint64_t) override { return obx::errors::kDone; }
};

namespace helpers {

// The base path followed by "lucene", over the allocator (null: the library's default);
// throws ZAQErrorException (1 for a null base path, 3 on no memory).
TEString<char16_t> GetShinglesIndexPath(const char16_t* base_path,
                                        const ZAQAllocator* allocator = nullptr);

// The session's searcher over the index below the base path, kept in `kept`: 0, or 255 after
// a logged failure; a searcher already kept is returned at once.
uint32_t GetShinglesSearcher(obx::IServiceLocator* locator, const char16_t* base_path,
                             obx::Ptr<ISearcher>& kept);

// The database compiler's writer of the index below the base path: 0, or 255 after a logged
// failure.
uint32_t CreateShinglesWriter(obx::IServiceLocator* locator, const char16_t* base_path,
                              obx::Ptr<ISearchWriter>& out);

}  // namespace helpers
}  // namespace autox
