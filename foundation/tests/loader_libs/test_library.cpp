// One source for every loader test library; the build gives each its behaviour:
//   TEST_LIBRARY_ID, TEST_REPORTED_ID, TEST_DEPENDENCY_ID (0: none), TEST_NO_IDENTITY,
//   TEST_NO_INIT, TEST_BAD_OBJECT.
#include <stdexcept>

#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "test_interface.h"

#ifndef TEST_DEPENDENCY_ID
#define TEST_DEPENDENCY_ID 0
#endif
#ifndef TEST_REPORTED_ID
#define TEST_REPORTED_ID TEST_LIBRARY_ID
#endif

namespace {

// Each test library is a module built from this source and so has its own count.
int32_t g_init_count = 0;

// Answers from the module that made it, so a test can tell which library an interface came from.
class TestInterface final : public TestLibraryInterface {
 public:
  TestInterface(const ZAQAllocator* allocator, LoaderContext* context)
      : TestLibraryInterface(allocator, context) {
#ifdef TEST_BAD_OBJECT
    // An object whose constructor throws never runs its own destructor, so the line about a
    // destroyed interface is not logged here.
    throw std::runtime_error("cannot make the interface");
#endif
  }
  ~TestInterface() override { ZAQLogInfo(u"interface of library %d destroyed", TEST_LIBRARY_ID); }
  int32_t OwnerLibraryId() const override { return TEST_LIBRARY_ID; }
  int32_t InitCount() const override { return g_init_count; }
};

// Runs when dlclose unloads the library; shows the order of destruction.
__attribute__((destructor)) void OnUnload() { ZAQLogInfo(u"library %d unloaded", TEST_LIBRARY_ID); }

}  // namespace

#ifndef TEST_NO_IDENTITY
ZAQ_DEFINE_LOADER_IDENTITY(TEST_REPORTED_ID)
#endif

#ifndef TEST_NO_INIT
ZAQ_LOADER_EXPORT bool InitLibrary(LoaderContext* context, const ZAQAllocator* allocator,
                                   const LibraryTableEntry* table, uint32_t rows) {
  // Comes first so that the lines logged below already go to the context's callback at its level.
  ApplyLoaderContextSettings(context, allocator);
  // Counted before the steps that can fail, so a refused call counts as well.
  ++g_init_count;
#if TEST_DEPENDENCY_ID
  // Loading the dependency before registering puts its interface ahead of this library's in the
  // context's item list.
  if (!LoadDependency(context, allocator, TEST_DEPENDENCY_ID, table, rows)) return false;
#else
  (void)table;
  (void)rows;
#endif
  if (GetOrAddLibraryRecord(context, TEST_LIBRARY_ID) == nullptr) return false;
  return RegisterInterface<TestInterface>(context, TEST_LIBRARY_ID,
                                          PluginInterfaceId(TEST_LIBRARY_ID));
}
#endif
