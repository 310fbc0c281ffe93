/*
 * Builds a shingles searcher or writer and opens it on the index path below a base path. Both
 * entry points run the same MakeAndOpen sequence, steered by a constant Steps record: factory,
 * instance, serializable interface, path conversion, open. The asked-for interface comes back as
 * an untyped pointer, so each caller must cast it to the interface its Steps record names. A
 * failed step is logged where it happens and reaches the caller as one unspecified error.
 */
#include "foundation/obx/shingles.h"

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/obx/convert.h"
#include "foundation/platform/utf.h"

namespace autox {

obx::result_t ShinglesSearcherStub::Search(const uint64_t*, size_t, SearchResultRange* out) {
  // A null out is accepted; otherwise both pointers are cleared, so no stale range is left behind
  // a success code.
  if (out != nullptr) *out = {nullptr, nullptr};
  return obx::errors::kDone;
}

obx::result_t ShinglesSearcherStub::SearchNearest(const uint64_t*, size_t, uint32_t,
                                                  SearchResultRange* out) {
  if (out != nullptr) *out = {nullptr, nullptr};
  return obx::errors::kDone;
}

namespace helpers {

TEString<char16_t> GetShinglesIndexPath(const char16_t* base_path,
                                        const ZAQAllocator* allocator) {
  // A null base would silently give a path relative to the current folder.
  if (base_path == nullptr) throw ZAQErrorException(ZAQ_ERROR_INVALID_ARGUMENT);
  // The name is joined without a separator, so the base path must bring its own: "/data/" gives
  // "/data/lucene", while "/data" gives "/datalucene".
  TEString<char16_t> path(allocator, base_path);
  path.AppendOrThrow(u"lucene");
  return path;
}

namespace {

// for_writing must agree with instance_iid, because it chooses both the cast applied to the
// created instance and the call that opens the index.
struct Steps {
  const char* name;                 // the qualified name in the messages
  obx::iid_t instance_iid;          // what CreateInstance is asked for
  const char16_t* no_serializable;  // the texts that differ between searcher and writer
  const char16_t* no_conversion;
  const char16_t* open_failed;
  int32_t open_failed_level;
  bool for_writing;
};

// A searcher whose index can't be opened is logged at info level only, though the call still
// fails.
constexpr Steps kSearcherSteps = {"EngineSession::GetShinglesSearcher",
                                  ISearcher::iid,
                                  u"%hs: can't get shingles serializable interface,result = %d",
                                  u"%hs: can't convert storage path,result = %d",
                                  u"%hs: can't open storage,result = %d",
                                  ZAQ_LOG_INFO,
                                  false};

constexpr Steps kWriterSteps = {"autox::helpers::CreateShinglesWriter",
                                ISearchWriter::iid,
                                u"%hs: no serializable interface provided,result = %d",
                                u"%hs: can't convert string,result = %d",
                                u"%hs: can't open search writer,result = %d",
                                ZAQ_LOG_ERROR,
                                true};

// Makes the stub through its factory and opens the index; the instance (the asked-for
// interface) on success, else null after the failure is logged.
void* MakeAndOpen(const Steps& steps, obx::IServiceLocator* locator, const char16_t* base_path) {
  // Create returns the factory with its first reference, which Adopt takes over as it is; the
  // plain Ptr constructor would add a second one that nobody releases.
  obx::Ptr<obx::IObject> made =
      obx::Ptr<obx::IObject>::Adopt(obx::GenericObjectFactory<ShinglesSearcherStub>::Create());
  obx::Ptr<obx::IObjectFactory> factory;
  obx::result_t r = made ? made->QueryInterface(obx::IObjectFactory::iid, factory.put())
                         : obx::errors::kOutOfMemory;
  if (obx::Failed(r)) {
    ZAQLogError(u"%hs: can't create shingles searcher factory,result = %d", steps.name, r);
    return nullptr;
  }
  // The query returns the address of the one base asked for. ISearcher and ISearchWriter are
  // separate bases of the stub, so this pointer may be cast back only to the interface named by
  // instance_iid.
  void* instance = nullptr;
  r = factory->CreateInstance(locator, steps.instance_iid, &instance);
  if (obx::Failed(r) || instance == nullptr) {
    ZAQLogError(u"%hs: can't create shingles searcher instance,result = %d", steps.name, r);
    return nullptr;
  }
  // The instance's own reference; released unless handed out.
  auto* instance_object = static_cast<obx::IObject*>(
      steps.for_writing ? static_cast<obx::IObject*>(static_cast<ISearchWriter*>(instance))
                        : static_cast<obx::IObject*>(static_cast<ISearcher*>(instance)));
  obx::Ptr<obx::IObject> instance_ref = obx::Ptr<obx::IObject>::Adopt(instance_object);
  obx::Ptr<ISerializable> serializable;
  r = instance_object->QueryInterface(ISerializable::iid, serializable.put());
  if (obx::Failed(r)) {
    ZAQLogError(steps.no_serializable, steps.name, r);
    return nullptr;
  }
  obx::types::wstring_t path;
  try {
    TEString<char16_t> index = GetShinglesIndexPath(base_path);
    r = obx::Utf16ToWide(index.c_str(), static_cast<size_t>(index.size()), path);
  } catch (const ZAQErrorException& e) {
    // Folds a failed path build into r, so that it is logged with the conversion failures.
    r = static_cast<obx::result_t>(e.code());
  }
  // Compared with kOk, so any other code stops here, including small ones taken from an exception,
  // such as 1 for a null base path.
  if (r != obx::errors::kOk) {
    ZAQLogError(steps.no_conversion, steps.name, r);
    return nullptr;
  }
  r = steps.for_writing ? serializable->OpenForWriting(path) : serializable->Load(path);
  if (obx::Failed(r)) {
    ZAQLog(steps.open_failed_level, steps.open_failed, steps.name, r);
    return nullptr;
  }
  // Ownership is given up last, when no step can fail any more. The serializable reference goes on
  // return, which leaves the caller exactly one.
  instance_ref.detach();
  return instance;
}

}  // namespace

// Any failure, also an exception, gives 255.
template <typename Body>
uint32_t Guarded(const char* name, Body&& body) noexcept {
  return ZAQGuard(name, body, [](ZAQCaught, int32_t) -> uint32_t { return ZAQ_ERROR_UNSPECIFIED; });
}

uint32_t GetShinglesSearcher(obx::IServiceLocator* locator, const char16_t* base_path,
                             obx::Ptr<ISearcher>& kept) {
  // The kept searcher wins even when base_path differs from the one it was opened with.
  if (kept) return ZAQ_OK;
  return Guarded(kSearcherSteps.name, [&]() -> uint32_t {
    void* instance = MakeAndOpen(kSearcherSteps, locator, base_path);
    if (instance == nullptr) return ZAQ_ERROR_UNSPECIFIED;
    kept = obx::Ptr<ISearcher>::Adopt(static_cast<ISearcher*>(instance));
    return ZAQ_OK;
  });
}

uint32_t CreateShinglesWriter(obx::IServiceLocator* locator, const char16_t* base_path,
                              obx::Ptr<ISearchWriter>& out) {
  // Emptied before the attempt, so after a failure the caller finds no writer here, not even an
  // earlier one.
  out.reset();
  return Guarded(kWriterSteps.name, [&]() -> uint32_t {
    void* instance = MakeAndOpen(kWriterSteps, locator, base_path);
    if (instance == nullptr) return ZAQ_ERROR_UNSPECIFIED;
    out = obx::Ptr<ISearchWriter>::Adopt(static_cast<ISearchWriter*>(instance));
    return ZAQ_OK;
  });
}

}  // namespace helpers
}  // namespace autox
