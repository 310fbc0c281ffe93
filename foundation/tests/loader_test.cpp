/*
 * Tests the loader from the host's side, using small test libraries that log what they do. A
 * typical test builds a context from library rows, loads an id, and compares the captured log
 * lines and the context's records and items with what it expects. The fixture supplies a counting
 * allocator and a log capture, and after the test body it checks that no block is left. Other
 * tests refuse chosen allocations to show that the context stays unchanged, record the order of
 * destruction, or exercise the module functions and the object guard without a context.
 */
#include "foundation/loader/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/platform/module.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "loader_libs/test_interface.h"
#include "log_capture.h"
#include "tracking_allocator.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The version in the file name is the one the test libraries report through their interfaces,
// 5.8.4.0.
std::u16string LibraryPath(const char* name) {
  return ZAQToUtf16(std::string(ZAQ_LOADER_TEST_LIBS_DIR) + "/" + name + "-5-8-4-0.so");
}

std::u16string WithBackslashes(std::u16string path) {
  for (char16_t& c : path) {
    if (c == u'/') c = u'\\';
  }
  return path;
}

std::string Narrow(const std::u16string& text) { return ZAQToUtf8(text); }

// Leaves the row's version fields at their defaults, which the successful loads below show to
// match the libraries. Tests that need another version change a copy of the row.
host::LibraryRow Row(int32_t id, const char* name) { return {id, LibraryPath(name)}; }

const host::LibraryRow kMain = Row(kTestLibraryMain, "loadertest_main");
const host::LibraryRow kDependency = Row(kTestLibraryDependency, "loadertest_dependency");
const host::LibraryRow kAnonymous = Row(kTestLibraryAnonymous, "loadertest_anonymous");
const host::LibraryRow kWrongId = Row(kTestLibraryWrongId, "loadertest_wrongid");
const host::LibraryRow kNoInit = Row(kTestLibraryNoInit, "loadertest_noinit");
const host::LibraryRow kBadObject = Row(kTestLibraryBadObject, "loadertest_badobject");

// A new fixture object is made for each test, so counts, captured lines and planned allocation
// failures do not carry over.
class LoaderTest : public ::testing::Test {
 protected:
  // The libraries log through the context's callback: the capture's own sink.
  host::LoaderContextSettings Settings(std::vector<host::LibraryRow> rows) {
    host::LoaderContextSettings settings;
    settings.log_level = ZAQ_LOG_FLOOD;
    // Takes the callback in force at the time of the call, so the capture that should receive the
    // libraries' lines must exist before Settings runs.
    settings.log_callback = ZAQLogGetCallback();
    settings.libraries = std::move(rows);
    return settings;
  }
  LoaderContext* Make(std::vector<host::LibraryRow> rows) {
    LoaderContext* context = host::MakeLoaderContext(allocator_.record(), Settings(std::move(rows)));
    // ASSERT cannot be used in a function that returns a value, so a null context is reported here
    // and still handed to the caller.
    EXPECT_NE(nullptr, context);
    return context;
  }
  std::vector<std::string> Lines(uint32_t level) {
    std::vector<std::string> out;
    for (const CapturedLine& line : log_.lines()) {
      if (line.level == level) out.push_back(Narrow(line.text));
    }
    return out;
  }
  // Matches at any level and anywhere in the line, unlike Lines, which selects by level alone.
  std::vector<std::string> LinesContaining(const std::string& part) {
    std::vector<std::string> out;
    for (const CapturedLine& line : log_.lines()) {
      std::string text = Narrow(line.text);
      if (text.find(part) != std::string::npos) out.push_back(text);
    }
    return out;
  }
  // Runs once the test body has ended, so contexts owned by its locals are already destroyed, and
  // before allocator_ itself goes. A block still live at this point has leaked.
  void TearDown() override { EXPECT_EQ(0u, allocator_.live()) << "blocks left in the allocator"; }

  TrackingAllocator allocator_;
  LogCapture log_{ZAQ_LOG_FLOOD};
};

// The lines for one library that has its identity exports, in the order the loader looks them up.
std::vector<std::string> ResolvingLines() {
  return {"Resolving function: LibraryId", "Resolving function: LoaderVersionMajor",
          "Resolving function: LoaderVersionMinor", "Resolving function: LoaderVersionCrFix"};
}

TEST_F(LoaderTest, LoadsALibraryThatLoadsItsDependencyAndRegistersBothInterfaces) {
  host::LibraryRow dependency = kDependency;
  dependency.path = WithBackslashes(dependency.path);  // both separators are accepted
  host::LoaderContextOwner context(Make({kMain, dependency}));
  ASSERT_TRUE(context.Load(kTestLibraryMain));

  // Ten debug lines in all. The main library's path and its four lookups come first, because its
  // identity is checked before its InitLibrary runs; the dependency's five follow, because that
  // InitLibrary is what loads it.
  std::vector<std::string> expected = {"Loading library: " + Narrow(kMain.path)};
  for (const std::string& line : ResolvingLines()) expected.push_back(line);
  expected.push_back("Loading library: " + Narrow(dependency.path));
  for (const std::string& line : ResolvingLines()) expected.push_back(line);
  EXPECT_THAT(Lines(ZAQ_LOG_DEBUG), ElementsAreArray(expected));
  EXPECT_THAT(Lines(ZAQ_LOG_ERROR), ElementsAre());

  auto* main_interface =
      FindInterfaceAs<TestLibraryInterface>(context.get(), PluginInterfaceId(kTestLibraryMain));
  auto* dependency_interface = FindInterfaceAs<TestLibraryInterface>(
      context.get(), PluginInterfaceId(kTestLibraryDependency));
  ASSERT_NE(nullptr, main_interface);
  ASSERT_NE(nullptr, dependency_interface);
  // The ids come from virtual calls into each module, which shows that the two interfaces were
  // made by different libraries and not by one of them twice.
  EXPECT_EQ(kTestLibraryMain, main_interface->OwnerLibraryId());
  EXPECT_EQ(kTestLibraryDependency, dependency_interface->OwnerLibraryId());
  EXPECT_EQ(context.get(), main_interface->GetLoaderContext());
  EXPECT_EQ(allocator_.record(), main_interface->GetAllocator());
  EXPECT_EQ(5, main_interface->GetMajor());
  EXPECT_EQ(8, main_interface->GetMinor());
  EXPECT_EQ(4, main_interface->GetCrFix());
  EXPECT_EQ(0, main_interface->GetBuild());
  EXPECT_STREQ("5.8.4.0", main_interface->GetVersionText());

  // The dependency registered first, from inside the main library's InitLibrary.
  ASSERT_EQ(2u, context->item_count);
  EXPECT_EQ(PluginInterfaceId(kTestLibraryDependency), context->items[0]->interface_id);
  EXPECT_EQ(PluginInterfaceId(kTestLibraryMain), context->items[1]->interface_id);
  // Records stand in the opposite order to items: the main library's record is made before its
  // InitLibrary runs, while its interface is registered only after the dependency's.
  ASSERT_EQ(2u, context->library_count);
  EXPECT_EQ(kTestLibraryMain, context->libraries[0]->library_id);
  EXPECT_EQ(kTestLibraryDependency, context->libraries[1]->library_id);
  EXPECT_NE(nullptr, context->libraries[0]->module);
  EXPECT_NE(nullptr, context->libraries[1]->module);
}

TEST_F(LoaderTest, SecondLoadOfAnIdReusesTheModuleAndRunsInitLibraryAgain) {
  host::LoaderContextOwner context(Make({kDependency}));
  ASSERT_TRUE(context.Load(kTestLibraryDependency));
  void* module = context->libraries[0]->module;
  ASSERT_TRUE(context.Load(kTestLibraryDependency));

  EXPECT_EQ(1u, LinesContaining("Loading library: ").size());
  ASSERT_EQ(1u, context->library_count);
  EXPECT_EQ(module, context->libraries[0]->module);
  // The second InitLibrary finds its id already registered, logs this line and still succeeds, so
  // the load returns true without a second object.
  EXPECT_THAT(Lines(ZAQ_LOG_FLOOD), ElementsAre("Interface already created"));
  ASSERT_EQ(1u, context->item_count);
  auto* interface = FindInterfaceAs<TestLibraryInterface>(
      context.get(), PluginInterfaceId(kTestLibraryDependency));
  ASSERT_NE(nullptr, interface);
  // The object made by the first load reads its module's count. That count reaches 2 only if
  // InitLibrary ran twice in the same loaded module.
  EXPECT_EQ(2, interface->InitCount());
}

TEST_F(LoaderTest, LibraryWithoutIdentityExportsIsAcceptedWithoutTheComparison) {
  host::LibraryRow anonymous = kAnonymous;
  anonymous.major = 1;  // would be refused if compared
  anonymous.minor = 2;
  anonymous.crfix = 3;
  host::LoaderContextOwner context(Make({anonymous}));
  ASSERT_TRUE(context.Load(kTestLibraryAnonymous));
  // The first missing export ends the lookups: the three version functions are not asked for, so
  // there is nothing to compare with the changed row.
  EXPECT_THAT(Lines(ZAQ_LOG_DEBUG),
              ElementsAre("Loading library: " + Narrow(anonymous.path),
                          "Resolving function: LibraryId",
                          "No function with name LibraryId was found. New library will be copied "
                          "during database compilation"));
  EXPECT_NE(nullptr, FindInterface(context.get(), PluginInterfaceId(kTestLibraryAnonymous)));
}

// One load that must fail, with the rows of its table and the id asked for. The number of error
// lines must match exactly.
struct RefusalCase {
  const char* name;
  std::vector<host::LibraryRow> rows;
  int32_t library_id;
  std::vector<std::string> errors;  // the error lines, in order; a trailing '*' matches a prefix
};

std::vector<RefusalCase> RefusalCases() {
  // Only the minor number differs, 9 in the row against 8 in the library. The error prints the
  // library's own values, 2,5,8,4, and not those of the row.
  host::LibraryRow newer_minor = kDependency;
  newer_minor.minor = 9;
  host::LibraryRow missing = {8, u"/nonexistent/loadertest_missing-5-8-4-0.so"};
  // The file reports id 7 while its row says 2. The refusal happens inside the main library's
  // InitLibrary, so a second error follows for library 1.
  host::LibraryRow wrong_dependency = kWrongId;
  wrong_dependency.library_id = kTestLibraryDependency;  // the main library's dependency
  // In the cycle, 8 initialises and loads 9, which loads 8 again. The second run of 8's
  // InitLibrary asks for 9 while 9 is still initialising, and is refused there. The failures then
  // unwind as 8, 9, 8, which gives the four lines. The table is indexed by id, so a lone row for
  // id 1 makes a table of two rows, and rows for 1 and 3 leave row 2 without a path.
  return {
      {"library id differs from its row", {kWrongId}, kTestLibraryWrongId,
       {"Ubllist description doesn't corresponds to dll: 7,5,8,4\n"}},
      {"loader version differs from its row", {newer_minor}, kTestLibraryDependency,
       {"Ubllist description doesn't corresponds to dll: 2,5,8,4\n"}},
      {"no InitLibrary", {kNoInit}, kTestLibraryNoInit, {"Incorrect initialization function"}},
      {"InitLibrary fails", {kBadObject}, kTestLibraryBadObject,
       {"Can't create interface with id:6)", "Error initialising library : 6"}},
      {"dependency refused", {kMain, wrong_dependency}, kTestLibraryMain,
       {"Ubllist description doesn't corresponds to dll: 7,5,8,4\n",
        "Error initialising library : 1"}},
      {"file missing", {missing}, 8,
       {"Error loading library /nonexistent/loadertest_missing-5-8-4-0.so : *"}},
      {"row without a path", {kMain, kAnonymous}, kTestLibraryDependency,
       {"Not specified path to Library with ID = 2\n"}},
      {"dependency cycle", {Row(8, "loadertest_cycle_a"), Row(9, "loadertest_cycle_b")}, 8,
       {"Dependency cycle: library id 9 is asked for again while it initialises",
        "Error initialising library : 8", "Error initialising library : 9",
        "Error initialising library : 8"}},
      {"id past the table", {kMain}, 2, {"Library id 2 has no row in the library table of 2 rows"}},
      {"negative id", {kMain}, -1, {"Library id -1 has no row in the library table of 2 rows"}},
  };
}

TEST_F(LoaderTest, RefusesWithTheTextOfTheFailure) {
  for (const RefusalCase& c : RefusalCases()) {
    SCOPED_TRACE(c.name);
    // Made before Settings so that this case's context logs here; the errors of earlier cases
    // would otherwise be counted with it.
    LogCapture log(ZAQ_LOG_FLOOD);
    host::LoaderContextSettings settings = Settings(c.rows);
    host::LoaderContextOwner context(host::MakeLoaderContext(allocator_.record(), settings));
    ASSERT_TRUE(context);
    EXPECT_FALSE(context.Load(c.library_id));
    std::vector<std::string> errors;
    for (const CapturedLine& line : log.lines()) {
      if (line.level == ZAQ_LOG_ERROR) errors.push_back(Narrow(line.text));
    }
    // An ASSERT, because the loop below uses the same index for both lists.
    ASSERT_EQ(c.errors.size(), errors.size()) << ::testing::PrintToString(errors);
    for (size_t i = 0; i < errors.size(); ++i) {
      const std::string& want = c.errors[i];
      if (!want.empty() && want.back() == '*') {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The text after the prefix comes from the system and is not compared, but it must
        // not be empty.
        EXPECT_EQ(0u, errors[i].rfind(want.substr(0, want.size() - 1), 0)) << errors[i];
        EXPECT_GT(errors[i].size(), want.size() - 1) << "the system's text is missing";
      } else {
        EXPECT_EQ(want, errors[i]);
      }
    }
    // Nothing is unloaded on failure: the refused module stays in its record.
    if (std::string(c.name) == "library id differs from its row") {
      // Only this case is checked, as the refused library is the sole one loaded and its record is
      // therefore the first.
      ASSERT_EQ(1u, context->library_count);
      EXPECT_NE(nullptr, context->libraries[0]->module);
    }
  }
}

TEST_F(LoaderTest, NullTableIsRefused) {
  host::LoaderContextOwner context(Make({}));
  // The missing table is noticed before a record is made for the id, so the context is left
  // without one.
  EXPECT_FALSE(LoadDependency(context.get(), allocator_.record(), 1, nullptr, 0));
  EXPECT_THAT(Lines(ZAQ_LOG_ERROR), ElementsAre("No information about plugins location specified"));
  EXPECT_EQ(0u, context->library_count);
}

TEST_F(LoaderTest, RecordThatCannotBeMadeRefusesTheLoad) {
  LoaderContext bare = {};  // no allocator
  // Two rows put id 1 inside the table. Both rows lack a path, yet the expected error is about the
  // record, so the record is asked for before the path is looked at.
  LibraryTableEntry table[2] = {};
  EXPECT_EQ(nullptr, GetOrAddLibraryRecord(nullptr, 1));
  EXPECT_EQ(nullptr, GetOrAddLibraryRecord(&bare, 1));
  EXPECT_FALSE(LoadDependency(&bare, allocator_.record(), 1, table, 2));
  EXPECT_THAT(Lines(ZAQ_LOG_ERROR), ElementsAre("Can't get functions for library,id:1"));
}

TEST_F(LoaderTest, RecordsGrowByOneAndAFailedAllocationLeavesThemAsTheyWere) {
  host::LoaderContextOwner context(Make({}));
  // No row exists for id 16: records are found or made by id alone, without the library table.
  LibraryRecord* first = GetOrAddLibraryRecord(context.get(), 16);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(16, first->library_id);
  EXPECT_EQ(nullptr, first->module);
  EXPECT_EQ(first, GetOrAddLibraryRecord(context.get(), 16));
  // The array and the record are two allocations; refusing either changes nothing.
  for (int failing = 0; failing < 2; ++failing) {
    SCOPED_TRACE(failing);
    LogCapture log(ZAQ_LOG_FLOOD);
    // The argument is the number of allocations let through before one is refused: 0 refuses the
    // array and 1 the record. -1 switches refusals off again.
    allocator_.FailAfter(failing);
    EXPECT_EQ(nullptr, GetOrAddLibraryRecord(context.get(), 8));
    allocator_.FailAfter(-1);
    // With the record refused, the larger array has already been allocated. It must be given back,
    // or TearDown would find it live.
    EXPECT_EQ(1u, context->library_count);
    EXPECT_EQ(first, context->libraries[0]);
    std::vector<std::string> errors;
    for (const CapturedLine& line : log.lines()) errors.push_back(Narrow(line.text));
    EXPECT_THAT(errors, ElementsAre("Not enough memory"));
  }
  LibraryRecord* second = GetOrAddLibraryRecord(context.get(), 8);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(2u, context->library_count);
  EXPECT_EQ(second, context->libraries[1]);
  // Growing replaces the array of pointers but not the records, so a pointer to a record stays
  // valid when others are added.
  EXPECT_EQ(first, GetOrAddLibraryRecord(context.get(), 16));
}

// An interface registered from the test binary itself.
class LocalInterface final : public PluginInterface {
 public:
  LocalInterface(const ZAQAllocator* allocator, LoaderContext* context)
      : PluginInterface(allocator, context) {}
};

TEST_F(LoaderTest, RegistrationAppendsOneItemPerIdAndKeepsTheListOnFailure) {
  host::LoaderContextOwner context(Make({}));
  constexpr uint64_t kId = PluginInterfaceId(kLibraryIdTxMorph);
  ASSERT_TRUE(RegisterInterface<LocalInterface>(context.get(), kLibraryIdTxMorph, kId));
  PluginInterface* first = FindInterface(context.get(), kId);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(context.get(), first->GetLoaderContext());

  // Registering an id twice succeeds and keeps the first object, which is what lets a library's
  // InitLibrary run more than once.
  EXPECT_TRUE(RegisterInterface<LocalInterface>(context.get(), kLibraryIdTxMorph, kId));
  EXPECT_EQ(1u, context->item_count);
  EXPECT_EQ(first, FindInterface(context.get(), kId));
  EXPECT_THAT(Lines(ZAQ_LOG_FLOOD), ElementsAre("Interface already created"));

  // Registering makes three allocations in this order, and a refusal at each stage must leave the
  // one existing item as it was.
  struct Failure {
    int failing_allocation;  // 0 the item array, 1 the item, 2 the object
    const char* error;
  };
  for (const Failure& f : {Failure{0, "Not enough memory"}, Failure{1, "Not enough memory"},
                           Failure{2, "Can't create interface with id:1)"}}) {
    SCOPED_TRACE(f.failing_allocation);
    LogCapture log(ZAQ_LOG_FLOOD);
    allocator_.FailAfter(f.failing_allocation);
    EXPECT_FALSE(RegisterInterface<LocalInterface>(context.get(), kLibraryIdFiltration,
                                                   kInterfaceIdFiltration));
    allocator_.FailAfter(-1);
    EXPECT_EQ(1u, context->item_count);
    EXPECT_EQ(nullptr, FindInterface(context.get(), kInterfaceIdFiltration));
    std::vector<std::string> errors;
    for (const CapturedLine& line : log.lines()) errors.push_back(Narrow(line.text));
    EXPECT_THAT(errors, ElementsAre(f.error));
  }
  // The same registration succeeds once memory is available, so the failed attempts left nothing
  // behind that blocks the id.
  ASSERT_TRUE(RegisterInterface<LocalInterface>(context.get(), kLibraryIdFiltration,
                                                kInterfaceIdFiltration));
  EXPECT_EQ(2u, context->item_count);
}

TEST_F(LoaderTest, LookupByIdFindsTheFirstItemWithTheId) {
  // Objects, items and contexts here live on the stack and are only read by the lookup. They must
  // not reach DestroyLoaderContext, which frees what a context holds.
  LocalInterface a(allocator_.record(), nullptr);
  LocalInterface b(allocator_.record(), nullptr);
  InterfaceItem empty_item = {nullptr, 7};
  InterfaceItem a_item = {&a, 7};
  InterfaceItem b_item = {&b, 9};
  InterfaceItem* items[] = {&a_item, &b_item};
  // Both items carry id 7 and the first has no object. The expected result is null and not a,
  // because the search stops at the first matching id.
  InterfaceItem* items_with_empty_first[] = {&empty_item, &a_item};
  LoaderContext with_items = {};
  with_items.items = items;
  with_items.item_count = 2;
  LoaderContext empty_first = {};
  empty_first.items = items_with_empty_first;
  empty_first.item_count = 2;
  LoaderContext without_items = {};
  without_items.item_count = 2;  // a count without an array is not read

  struct Case {
    const char* name;
    const LoaderContext* context;
    uint64_t id;
    PluginInterface* expected;
  } cases[] = {
      {"found", &with_items, 7, &a},
      {"second item", &with_items, 9, &b},
      {"missing id", &with_items, 8, nullptr},
      {"null context", nullptr, 7, nullptr},
      {"context without items", &without_items, 7, nullptr},
      {"first item with the id holds none", &empty_first, 7, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, FindInterface(c.context, c.id)) << c.name;
  }
}

// The destruction order: interfaces, then libraries, then strings and table, then the context.
std::vector<std::string>* g_events = nullptr;

// The callback has no parameter for user data, so it reaches the running test's list through
// g_events. Lines that arrive while the pointer is null are dropped.
extern "C" void RecordLogEvent(uint32_t, const char16_t* text, uint32_t) {
  if (g_events != nullptr) g_events->push_back(ZAQToUtf8(std::u16string_view(text)));
}

TEST_F(LoaderTest, DestroyingTheContextFreesInTheLifecycleOrder) {
  std::vector<std::string> events;
  g_events = &events;
  host::LoaderContextSettings settings = Settings({kMain, kDependency});
  // Replaces the capture's callback so that log lines from the libraries and frees from the
  // allocator land in one list, where their relative order can be compared.
  settings.log_callback = &RecordLogEvent;
  settings.database_path = u"/data/base.fs";
  settings.service_directory = u"/data/";
  // Held as a plain pointer and not in an owner, because the test destroys the context itself at a
  // chosen moment.
  LoaderContext* context = host::MakeLoaderContext(allocator_.record(), settings);
  ASSERT_NE(nullptr, context);
  ASSERT_TRUE(LoadDependency(context, context->allocator, kTestLibraryMain, context->table,
                             static_cast<uint32_t>(context->table_rows)));
  ASSERT_EQ(2u, context->item_count);
  ASSERT_EQ(2u, context->library_count);

  // Addresses are named before the destruction, as the context can no longer be read once it has
  // been freed.
  std::map<const void*, std::string> names = {
      {context, "free context"},
      {context->items, "free item array"},
      {context->libraries, "free record array"},
      {context->database_path, "free database path"},
      {context->service_directory, "free service directory"},
      {context->table, "free table"},
  };
  for (uint32_t i = 0; i < context->item_count; ++i) {
    std::string id = std::to_string(context->items[i]->interface_id);
    names[context->items[i]] = "free item " + id;
    // A dynamic_cast to void* gives the start of the complete object, which is the address of the
    // allocated block. The base class pointer need not be the same address.
    names[dynamic_cast<void*>(context->items[i]->object)] = "free interface " + id;
  }
  for (uint32_t i = 0; i < context->library_count; ++i) {
    names[context->libraries[i]] = "free record " + std::to_string(context->libraries[i]->library_id);
  }
  for (int32_t i = 0; i < context->table_rows; ++i) {
    // Row 0 belongs to no library and has no path, so the paths are named 1 and 2.
    if (context->table[i].path != nullptr) names[context->table[i].path] = "free path " + std::to_string(i);
  }
  // Drops the lines logged while loading, which leaves only those of the destruction.
  events.clear();
  allocator_.on_free = [&](void* block) {
    auto it = names.find(block);
    events.push_back(it != names.end() ? it->second : "free other");
  };
  DestroyLoaderContext(context);
  // The hook refers to locals of this test and allocator_ outlives them, so it must be removed
  // before the body ends.
  allocator_.on_free = nullptr;
  g_events = nullptr;

  // Interfaces go in the order they were registered, the dependency's first, and libraries in the
  // order of their records, the main one first. Both interfaces must go before the first unload,
  // because their destructors are code inside the modules.
  EXPECT_THAT(events, ElementsAre("interface of library 2 destroyed", "free interface 205020000",
                                  "free item 205020000", "interface of library 1 destroyed",
                                  "free interface 105020000", "free item 105020000",
                                  "free item array", "library 1 unloaded", "free record 1",
                                  "library 2 unloaded", "free record 2", "free record array",
                                  "free database path", "free service directory", "free path 1",
                                  "free path 2", "free table", "free context"));
}

TEST_F(LoaderTest, ContextCreationNeedsAnAllocatorAndMemory) {
  EXPECT_EQ(nullptr, CreateLoaderContext(nullptr));
  // Refuses the very first allocation, the one for the context itself.
  allocator_.FailAfter(0);
  EXPECT_EQ(nullptr, CreateLoaderContext(allocator_.record()));
  allocator_.FailAfter(-1);
  EXPECT_THAT(Lines(ZAQ_LOG_ERROR),
              ElementsAre("CreateLoaderContext NULL allocator passed to function",
                          "CreateLoaderContext no memory"));
  // A host context whose table cannot be made is destroyed whole.
  for (int failing = 0; failing < 4; ++failing) {
    allocator_.FailAfter(failing);
    host::LoaderContextSettings settings = Settings({kMain, kDependency});
    settings.service_directory = u"/data/";
    EXPECT_EQ(nullptr, host::MakeLoaderContext(allocator_.record(), settings)) << failing;
    allocator_.FailAfter(-1);
  }
}

// Counts releases instead of freeing, so the test can still read the object after the guard has
// let go of it.
struct Made {
  int released = 0;
};

class Maker {
 public:
  int Release(Made* made) { return ++made->released; }
};

TEST(InterfaceObjectGuard, ReleasesThroughTheInterfaceUnlessDisarmed) {
  Maker maker;
  Made kept, dropped;
  {
    // The guard calls Release on maker when the block ends, so the count can be read only after
    // the closing brace.
    InterfaceObjectGuard guard(&maker, &Maker::Release, &dropped);
    EXPECT_EQ(&dropped, guard.get());
  }
  {
    InterfaceObjectGuard guard(&maker, &Maker::Release, &kept);
    // Disarm hands the pointer back and leaves the release to the caller, so the count stays at 0.
    EXPECT_EQ(&kept, guard.Disarm());
  }
  EXPECT_EQ(1, dropped.released);
  EXPECT_EQ(0, kept.released);
}

TEST(ModuleLayer, FileNamesNameAFileAndNothingElse) {
  // Backslashes become slashes, and a bare name gains ./ in front. A lone surrogate has no UTF-8
  // form, so that path is refused.
  struct Case {
    std::u16string path;
    bool ok;
    std::string file;
  } cases[] = {
      {u"/opt/zaq/engine-5-8-4-0.so", true, "/opt/zaq/engine-5-8-4-0.so"},
      {u"C:\\zaq\\engine.so", true, "C:/zaq/engine.so"},
      {u"plugins\\kwy.so", true, "plugins/kwy.so"},
      {u"engine.so", true, "./engine.so"},  // never searched for on the library path
      {u"", false, ""},                     // dlopen("") would hand out the program itself
      {std::u16string(u"a\xD800.so"), false, ""},
  };
  for (const Case& c : cases) {
    std::string file;
    EXPECT_EQ(c.ok, ZAQModuleFileName(c.path.c_str(), file)) << c.file;
    // Checked for refused paths too: the output must then be empty and not hold a half-converted
    // name.
    EXPECT_EQ(c.file, file);
  }
  std::string file;
  EXPECT_FALSE(ZAQModuleFileName(nullptr, file));
  EXPECT_EQ(nullptr, ZAQLoadModule(u""));
  // A failed load must leave a text that is not empty, since the loader adds it to its error line.
  EXPECT_NE(u'\0', ZAQModuleErrorText()[0]);
}

TEST(ModuleLayer, FindsOnlyTheModulesOwnExports) {
  // Loaded without a context, so no record owns the module and the test has to free it.
  ZAQModule module = ZAQLoadModule(kDependency.path.c_str());
  ASSERT_NE(nullptr, module) << Narrow(std::u16string(ZAQModuleErrorText()));
  EXPECT_NE(nullptr, ZAQGetModuleSymbol(module, "LibraryId"));
  EXPECT_NE(nullptr, ZAQGetModuleSymbol(module, "InitLibrary"));
  // Its dependencies export these; GetProcAddress would not find them in the module.
  EXPECT_EQ(nullptr, ZAQGetModuleSymbol(module, "malloc"));
  EXPECT_EQ(nullptr, ZAQGetModuleSymbol(module, "LoadDependency"));  // hidden
  EXPECT_TRUE(ZAQFreeModule(module));
}

}  // namespace
