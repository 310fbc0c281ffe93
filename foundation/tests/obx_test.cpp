/*
 * Checks the object framework from its result codes up to the search stubs built on it. Exceptions
 * are thrown and turned into codes and trace lines, reference-counted objects are made through
 * factories and a service locator, and strings, vectors, conversions and tracing are run against
 * their limits. The host services supply an allocator that can refuse requests and a tracer that
 * records its lines and buffer sizes, while process-wide counters show whether objects were
 * destroyed. Tests compare these records with exact values, so counters and switches must be back
 * at rest when a test ends.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/core/errors.h"
#include "foundation/core/memory.h"
#include "foundation/obx/convert.h"
#include "foundation/obx/exception.h"
#include "foundation/obx/object.h"
#include "foundation/obx/result.h"
#include "foundation/obx/shingles.h"
#include "foundation/obx/trace.h"
#include "foundation/platform/utf.h"
#include "host/framework/services.h"
#include "log_capture.h"

namespace {

using ::testing::ElementsAre;

// Passes the size along instead of relying on the terminator, so the whole text is converted even
// if it holds a zero character. With the overload below, expected values can be written as plain
// narrow literals.
std::string Narrow(const obx::types::wstring_t& text) {
  return ZAQToUtf8(std::u16string_view(text.c_str(), text.size()));
}
std::string Narrow(const std::u16string& text) { return ZAQToUtf8(text); }

// Codes without an entry fall back to one of two texts: those of facility 1 to the platform one,
// others to the general one. Gaps count as well: 0x8001010A lies between listed platform codes and
// still gets the fallback.
TEST(ResultCodes, EveryCodeHasItsText) {
  const std::vector<std::pair<obx::result_t, const char*>> table = {
      {0x00000000, "No error"},
      {0x00000001, "False"},
      {0x80000001, "Interface not supported"},
      {0x80000040, "Unexpected"},
      {0x80000041, "Out of memory"},
      {0x80000042, "Not supported"},
      {0x80000043, "Not implemented"},
      {0x80000044, "Buffer too small"},
      {0x80000045, "Access denied"},
      {0x80000046, "Invalid argument"},
      {0x8000004A, "Not matched"},
      {0x8000004B, "Unspecified error"},
      {0x8000004C, "Not found"},
      {0x8000004D, "Found"},
      {0x8000004F, "Locked"},
      {0x80000050, "Not locked"},
      {0x80000051, "Operation cancelled"},
      {0x80000057, "Method not found"},
      {0x80000058, "Stack is empty"},
      {0x80000059, "Media error"},
      {0x8000005A, "Invalid signature"},
      {0x8000005B, "Invalid version"},
      {0x8000005C, "Invalid size"},
      {0x8000005D, "Invalid type"},
      {0x8000005E, "Invalid index"},
      {0x80000062, "Out of space"},
      {0x80000063, "Not ready"},
      {0x80000064, "Less than"},
      {0x80000065, "More than"},
      {0x80000066, "Prohibited"},
      {0x80000067, "Already done"},
      {0x80000068, "Need reboot"},
      {0x80000069, "Bases corrupted"},
      {0x8000006A, "Invalid state"},
      {0x8000006B, "Not initialized"},
      {0x8000006C, "Insufficient resources"},
      {0x80000071, "Invalid result"},
      {0x80000072, "Unknown exception"},
      {0x80000076, "Meta information not found"},
      {0x80000180, "Property not found"},
      {0x80000221, "Operation timeout"},
      {0x80010100, "Unspecified platform error"},
      {0x80010101, "Invalid handle"},
      {0x80010102, "File not found"},
      {0x80010103, "Path not found"},
      {0x80010104, "Sharing violation"},
      {0x80010105, "Already exists"},
      {0x80010106, "Wait abandoned"},
      {0x80010107, "Symbol not found"},
      {0x80010108, "Sxs is incorrect"},
      {0x80010109, "Invalid path name"},
      {0x80010110, "Cannot open an anonymous level security token"},
      {0x80010111, "Password is invalid"},
      {0x80010112, "Module not found"},
      {0x80010113, "System image bad signature"},
      // Codes without a text of their own.
      {0x8001010A, "Unknown platform result code"},
      {0x00010000, "Unknown platform result code"},  // facility 1 with the top bit clear
      {0x80000073, "Unknown result code"},
      {0x80000074, "Unknown result code"},
      {0x80000075, "Unknown result code"},
      {0x20000000, "Unknown result code"},
      {0x80020100, "Unknown result code"},
      {0xFFFFFFFF, "Unknown result code"},
  };
  for (const auto& [code, text] : table) {
    EXPECT_EQ(text, Narrow(obx::FormatResultCode(code))) << std::hex << code;
  }
}

// One thrown exception and what both mapping functions must make of it.
struct MappingCase {
  const char* name;
  // Throws when called, so the exception is raised inside the test's own try block and is current
  // when it is mapped.
  std::function<void()> raise;
  obx::result_t code;
  std::string trace;  // what ManageException traces after its prefix
};

// Framework exceptions trace as name, description and place, with a trailing space after the
// place; standard ones trace their what() text alone. Two rows are easy to break: a
// ResultCodeException carrying 0 maps to 0x80000040, so a caught exception is not returned as
// success, and std::length_error counts as out of memory. Text that is not valid UTF-8, such as
// the lone \xff, is replaced by a fixed message rather than failing the mapping.
std::vector<MappingCase> MappingCases() {
  using obx::types::wstring_t;
  return {
      {"require violation", [] { throw obx::contract::RequireViolation("c.cpp", 1, wstring_t(u"n > 0")); },
       0x80000073, "RequireViolation - n > 0. At c.cpp(1) "},
      {"invariant violation", [] { throw obx::contract::InvariantViolation("c.cpp", 2); },
       0x80000074, "InvariantViolation - . At c.cpp(2) "},
      {"ensure violation", [] { throw obx::contract::EnsureViolation("c.cpp", 3); }, 0x80000075,
       "EnsureViolation - . At c.cpp(3) "},
      {"result code", [] { throw obx::ResultCodeException("r.cpp", 10, 0x80000046, wstring_t(u"open")); },
       0x80000046, "ResultCodeException - open: 0x80000046 (Invalid argument). At r.cpp(10) "},
      {"result code 0", [] { throw obx::ResultCodeException("r.cpp", 11, 0); }, 0x80000040,
       "ResultCodeException - 0x00000000 (No error). At r.cpp(11) "},
      {"get interface", [] { throw obx::GetInterfaceException("g.cpp", 5, 0x80000001, 0x9CCA5603); },
       0x80000001,
       "GetInterfaceException - 0x80000001 (Interface not supported): iid = 0x9CCA5603. At g.cpp(5) "},
      {"framework exception", [] { throw obx::Exception("e.cpp", 7, wstring_t(u"broken")); },
       0x80000072, "Exception - broken. At e.cpp(7) "},
      {"standard allocation", [] { throw std::bad_alloc(); }, 0x80000041, "std::bad_alloc"},
      {"record allocation", [] { throw ZAQBadAllocation(); }, 0x80000041, "bad allocation"},
      {"framework string allocation", [] { throw obx::types::bad_allocation(); }, 0x80000041,
       "bad allocation"},
      {"length error", [] { throw std::length_error("obx::basic_string_t::reserve_extra()"); },
       0x80000041, "obx::basic_string_t::reserve_extra()"},
      {"standard exception", [] { throw std::runtime_error("disk gone"); }, 0x80000072, "disk gone"},
      {"unconvertible text", [] { throw std::runtime_error("bad \xff byte"); }, 0x80000072,
       "<Exception display text conversion error>"},
      {"error exception", [] { throw ZAQErrorException(3); }, 0x80000072, "(null)"},
      {"anything else", [] { throw 42; }, 0x80000072, "(null)"},
  };
}

TEST(ExceptionMapping, EachKindOfExceptionGivesItsCodeAndTrace) {
  LogCapture log(ZAQ_LOG_FLOOD);
  host::StandardServices services;
  for (const MappingCase& c : MappingCases()) {
    SCOPED_TRACE(c.name);
    obx::result_t mapped = 0, managed = 0;
    try {
      c.raise();
    } catch (...) {
      // Both functions take no exception argument and work on the one being handled, so they have
      // to run inside this catch. The first only maps; the second maps and also traces at the
      // given level.
      mapped = obx::ExceptionToResultCode();
      managed = obx::ManageException(services.tracer.get(), u"check: ", 300);
    }
    EXPECT_EQ(c.code, mapped);
    EXPECT_EQ(c.code, managed);
    std::vector<host::TraceLine> lines = services.tracer->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(300u, lines.back().level);
    // The newest line belongs to the current case; the prefix is put before the description
    // unchanged.
    EXPECT_EQ("check: " + c.trace, Narrow(lines.back().text));
  }
  // Outside a catch there is nothing to map.
  EXPECT_EQ(0x80000040u, obx::ExceptionToResultCode());
}

TEST(ExceptionMapping, InternalErrorIsReportedOncePerPlace) {
  LogCapture log(ZAQ_LOG_FLOOD);
  // The two lambdas hold separate expansions of the macro on separate source lines, which makes
  // them two places. Six calls over three passes must therefore leave two lines.
  auto place_a = [] { OBX_INTERNAL_ERROR(); };
  auto place_b = [] { OBX_INTERNAL_ERROR(); };
  for (int pass = 0; pass < 3; ++pass) {
    place_a();
    place_b();
  }
  std::vector<std::string> lines;
  for (const CapturedLine& line : log.lines()) lines.push_back(Narrow(line.text));
  ASSERT_EQ(2u, lines.size());
  EXPECT_THAT(lines[0], ::testing::StartsWith("obx: internal error 0x42849FD0 at "));
  EXPECT_NE(lines[0], lines[1]);  // two places, two lines
}

TEST(Exceptions, DescriptionsCloneAndRethrow) {
  using obx::types::wstring_t;
  obx::ResultCodeException with_message("f.cpp", 9, 0x80000046, wstring_t(u"bad path"));
  EXPECT_EQ("bad path: 0x80000046 (Invalid argument)", Narrow(with_message.GetDescription()));
  obx::ResultCodeException without_message("f.cpp", 9, 0x8000004C);
  EXPECT_EQ("0x8000004C (Not found)", Narrow(without_message.GetDescription()));
  EXPECT_STREQ("ResultCodeException", without_message.what());

  // The nested exception is attached before cloning, so the clone must carry it along with the
  // code, the iid and the message.
  obx::GetInterfaceException get("g.cpp", 3, 0x80000001, 0x6EF3329B, wstring_t(u"tracer"));
  get.SetNested(with_message);
  std::unique_ptr<obx::Exception> clone(get.Clone());
  EXPECT_STREQ("GetInterfaceException", clone->what());
  EXPECT_EQ(Narrow(get.GetDescription()), Narrow(clone->GetDescription()));
  ASSERT_NE(nullptr, clone->GetNested());
  EXPECT_EQ("bad path: 0x80000046 (Invalid argument)", Narrow(clone->GetNested()->GetDescription()));
  try {
    // Rethrow is called through the base class, yet the handler expects the derived type: it must
    // throw the full object, not a copy cut down to obx::Exception.
    clone->Rethrow();
  } catch (const obx::GetInterfaceException& e) {
    EXPECT_EQ(0x6EF3329Bu, e.GetIid());
    EXPECT_EQ(0x80000001u, e.GetResultCode());
  }
}

// A counted test object with two interfaces.
class IFirst : public obx::IObject {
 public:
  static constexpr obx::iid_t iid = 0x11110001;
  virtual int First() = 0;

 protected:
  // Protected, so an object cannot be deleted through an interface pointer; its life ends through
  // Release.
  ~IFirst() = default;
};
class ISecond : public obx::IObject {
 public:
  static constexpr obx::iid_t iid = 0x11110002;
  virtual int Second() = 0;

 protected:
  ~ISecond() = default;
};

int g_live_counted = 0;
// Makes the next constructions of Counted throw. It stays set until cleared, so a test must switch
// it off before making further objects.
bool g_throw_in_constructor = false;

// Implements only the interfaces' own methods; reference counting and QueryInterface come from the
// wrapper the object is created with, which reads the Interfaces list. Both bases derive
// separately from obx::IObject, so the object has two IObject parts and a direct conversion to
// IObject* would be ambiguous.
class Counted : public IFirst, public ISecond {
 public:
  using Interfaces = obx::InterfaceList<IFirst, ISecond>;
  Counted() {
    // Throws before the increment, because the destructor does not run for an object whose
    // constructor threw and the count would stay one too high.
    if (g_throw_in_constructor) throw obx::ResultCodeException("counted.cpp", 4, 0x8000006B);
    ++g_live_counted;
  }
  virtual ~Counted() { --g_live_counted; }
  int First() override { return 1; }
  int Second() override { return 2; }
};

TEST(Objects, QueriesGiveTheirPartWithAReferenceAndTheLastReleaseDestroys) {
  // Create hands the object over with one reference, which the test must release itself.
  auto* object = obx::Object<Counted>::Create();
  EXPECT_EQ(1, g_live_counted);
  struct Case {
    obx::iid_t iid;
    obx::result_t result;
    // The exact address expected. The interfaces sit at different offsets in the object, and iid 0
    // must give the IObject part inside IFirst.
    void* part;
  } cases[] = {
      {0, 0, static_cast<obx::IObject*>(static_cast<IFirst*>(object))},
      {IFirst::iid, 0, static_cast<IFirst*>(object)},
      {ISecond::iid, 0, static_cast<ISecond*>(object)},
      {0x12345678, 0x80000001, nullptr},
  };
  uint32_t expected_count = 1;
  for (const Case& c : cases) {
    // Starts at a non-null value, so the refused query passes only if it really writes null.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(c.result, object->QueryInterface(c.iid, &out)) << std::hex << c.iid;
    EXPECT_EQ(c.part, out);
    if (c.part != nullptr) ++expected_count;
  }
  // Three of the four queries succeed and add a reference each, which makes 1 + 3 = 4, so AddRef
  // returns 5. The loop below then releases down to 1, and the object must still be alive at that
  // point.
  EXPECT_EQ(expected_count + 1, object->AddRef());
  EXPECT_EQ(2, static_cast<ISecond*>(object)->Second());
  for (uint32_t n = expected_count + 1; n > 1; --n) EXPECT_EQ(n - 1, object->Release());
  EXPECT_EQ(1, g_live_counted);
  EXPECT_EQ(0u, object->Release());
  EXPECT_EQ(0, g_live_counted);
}

TEST(Objects, FactoriesCountThemselvesAndMakeObjectsForAnIid) {
  host::StandardServices services;
  // A baseline is taken instead of assuming 0, since the counter is shared by the whole process.
  long live_before = obx::LiveObjectCounter().load();
  IFirst* first = nullptr;
  {
    // Adopt takes over the reference that Create returned without adding another, so leaving the
    // block destroys the factory.
    obx::Ptr<obx::IObjectFactory> factory =
        obx::Ptr<obx::IObjectFactory>::Adopt(obx::GenericObjectFactory<Counted>::Create());
    EXPECT_EQ(live_before + 1, obx::LiveObjectCounter().load());
    void* out = nullptr;
    ASSERT_EQ(0u, factory->CreateInstance(services.locator.get(), IFirst::iid, &out));
    first = static_cast<IFirst*>(out);
    EXPECT_EQ(1, first->First());
    // The object is built before it is asked for the interface, so a refusal must also destroy it
    // and clear out.
    EXPECT_EQ(0x80000001u, factory->CreateInstance(services.locator.get(), 0x999, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(1, g_live_counted);  // the refused one is gone again
    EXPECT_EQ(0x80000046u, factory->CreateInstance(services.locator.get(), IFirst::iid, nullptr));

    // A constructor that throws is traced at level 300 through the locator's tracer.
    g_throw_in_constructor = true;
    EXPECT_EQ(0x8000006Bu, factory->CreateInstance(services.locator.get(), IFirst::iid, &out));
    // Without a locator there is no tracer to reach: the code is the same but nothing is traced,
    // which is why one line is expected after two failures.
    EXPECT_EQ(0x8000006Bu, factory->CreateInstance(nullptr, IFirst::iid, &out));
    g_throw_in_constructor = false;
    std::vector<host::TraceLine> lines = services.tracer->lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(300u, lines[0].level);
    EXPECT_EQ(
        "Exception during object construction: ResultCodeException - 0x8000006B (Not "
        "initialized). At counted.cpp(4) ",
        Narrow(lines[0].text));
  }
  // The first object is still alive here, so the counter covers the factory and not the object it
  // made. The object also has to outlive its factory, as the release below shows.
  EXPECT_EQ(live_before, obx::LiveObjectCounter().load());
  EXPECT_EQ(0u, first->Release());
  EXPECT_EQ(0, g_live_counted);
}

TEST(Objects, LocatorObjectsLiveInTheLocatorsAllocatorAndHoldTheLocator) {
  host::StandardServices services;
  obx::Ptr<obx::IObjectFactory> factory =
      obx::Ptr<obx::IObjectFactory>::Adopt(obx::LocatorObjectFactory<Counted>::Create());
  void* out = nullptr;
  ASSERT_EQ(0u, factory->CreateInstance(services.locator.get(), ISecond::iid, &out));
  EXPECT_EQ(1, services.allocator->live_blocks());
  // AddRef returns the count after adding, so subtracting 1 gives the count before; the Release
  // that follows undoes the probe.
  uint32_t locator_refs = services.locator->AddRef() - 1;
  services.locator->Release();
  EXPECT_EQ(2u, locator_refs);  // ours and the object's
  // The last release must return the memory to the locator's allocator and drop the object's
  // reference to the locator.
  static_cast<ISecond*>(out)->Release();
  EXPECT_EQ(0, services.allocator->live_blocks());
  EXPECT_EQ(0, g_live_counted);

  // Two separate failures: an allocator that refuses gives out of memory, while a locator without
  // an allocator gives the code for a missing interface. Neither may leave an object behind.
  services.allocator->set_refuse(true);
  EXPECT_EQ(0x80000041u, factory->CreateInstance(services.locator.get(), ISecond::iid, &out));
  services.allocator->set_refuse(false);
  services.locator->Unregister(obx::IAllocator::iid);
  EXPECT_EQ(0x80000001u, factory->CreateInstance(services.locator.get(), ISecond::iid, &out));
  EXPECT_EQ(0, g_live_counted);
}

TEST(Objects, GetInterfaceQueriesTheLocatorOrRaises) {
  host::StandardServices services;
  obx::Ptr<obx::IAllocator> allocator = obx::GetInterface<obx::IAllocator>(services.locator.get());
  EXPECT_EQ(static_cast<obx::IAllocator*>(services.allocator.get()), allocator.get());
  EXPECT_TRUE(obx::GetInterface<obx::ITracer>(services.locator.get()));
  services.locator->Unregister(obx::ITracer::iid);
  try {
    // A missing service raises an exception instead of returning an empty pointer, and the
    // exception carries both the code of the query and the iid asked for.
    obx::GetInterface<obx::ITracer>(services.locator.get());
    ADD_FAILURE() << "no exception";
  } catch (const obx::GetInterfaceException& e) {
    EXPECT_EQ(0x80000001u, e.GetResultCode());
    EXPECT_EQ(obx::ITracer::iid, e.GetIid());
  }
}

// A wide string keeps up to 7 characters inline and a narrow one up to 15. Beyond that the new
// capacity is the larger of twice the old one and the size needed.
TEST(FrameworkStrings, TextStaysInlineUpToTheBufferAndGrowsByDoubling) {
  host::StandardServices services;
  obx::types::wstring_t wide(services.allocator.get());
  wide.assign(u"1234567");
  EXPECT_TRUE(wide.is_inline());
  EXPECT_EQ(0, services.allocator->live_blocks());
  wide.append(u"8");  // max(2 * 7, 8)
  EXPECT_FALSE(wide.is_inline());
  EXPECT_EQ(14u, wide.capacity());
  EXPECT_EQ(1, services.allocator->live_blocks());
  wide.append(u"abcdefghijklmnopqrstuvwxyz");  // max(2 * 14, 34)
  EXPECT_EQ(34u, wide.capacity());
  EXPECT_EQ(u"12345678abcdefghijklmnopqrstuvwxyz", std::u16string(wide.c_str()));
  // The 34-character buffer is full, so this append reallocates while its source lies in the old
  // buffer. The old text must stay readable until the four characters are copied.
  wide.append(wide.c_str(), 4);  // appending its own text
  EXPECT_EQ(u"12345678abcdefghijklmnopqrstuvwxyz1234", std::u16string(wide.c_str()));

  obx::types::string_t narrow("123456789012345");
  EXPECT_TRUE(narrow.is_inline());
  // Twice 15 is 30, more than the 18 needed, so the capacity becomes 30. The characters added by
  // resize are zero.
  narrow.resize(18);
  EXPECT_EQ(18u, narrow.size());
  EXPECT_EQ(0, narrow[16]);
  EXPECT_EQ(30u, narrow.capacity());

  // The move takes over the heap buffer and leaves the source empty, while the copy allocates its
  // own from the same allocator. That accounts for the two live blocks.
  obx::types::wstring_t moved(std::move(wide));
  EXPECT_EQ(38u, moved.size());
  EXPECT_TRUE(wide.empty());
  obx::types::wstring_t copy(moved);
  EXPECT_TRUE(copy == moved);
  EXPECT_EQ(2, services.allocator->live_blocks());

  services.allocator->set_refuse(true);
  obx::types::wstring_t refused(services.allocator.get());
  // A refused allocation throws and leaves the string as it was, here empty.
  EXPECT_THROW(refused.assign(u"longer than seven"), obx::types::bad_allocation);
  EXPECT_TRUE(refused.empty());
  services.allocator->set_refuse(false);
  try {
    // The allocator grants requests again, so this failure comes from the size limit and not from
    // a refusal.
    refused.resize(obx::types::wstring_t::max_size() + 1);
    ADD_FAILURE() << "no exception";
  } catch (const std::length_error& e) {
    EXPECT_STREQ("obx::basic_string_t::resize_extra_at", e.what());
  }
  refused.assign(u"a");
  try {
    // Checked before anything is read or allocated.
    refused.append(u"x", obx::types::wstring_t::max_size());
    ADD_FAILURE() << "no exception";
  } catch (const std::length_error& e) {
    EXPECT_STREQ("obx::basic_string_t::reserve_extra()", e.what());
  }
  EXPECT_EQ(u"a", std::u16string(refused.c_str()));
}


// Copies throw once the countdown reaches 0.
int g_copies_left = -1;
// Goes up in both constructors and down in the destructor, so it returns to 0 only when each
// element built was destroyed once.
int g_live_elements = 0;
// Declares a copy constructor and therefore gets no implicit move constructor: moving an element
// copies it, and growth can throw.
struct Element {
  int value;
  explicit Element(int v) : value(v) { ++g_live_elements; }
  Element(const Element& other) : value(other.value) {
    // The throw comes before the increment, since an element that was not built is not destroyed.
    // A negative countdown, the resting state, means copies do not throw.
    if (g_copies_left == 0) throw std::runtime_error("copy");
    if (g_copies_left > 0) --g_copies_left;
    ++g_live_elements;
  }
  ~Element() { --g_live_elements; }
};

TEST(FrameworkVectors, GrowByDoublingAndStayWholeWhenACopyThrows) {
  host::StandardServices services;
  {
    obx::types::vector_t<Element> v(services.allocator.get());
    std::vector<size_t> capacities;
    for (int i = 0; i < 9; ++i) {
      v.emplace_back(i);
      capacities.push_back(v.capacity());
    }
    // The capacity is read after each insertion. It doubles only when the vector is full: the
    // third element raises it from 2 to 4 and the fifth from 4 to 8.
    EXPECT_THAT(capacities, ElementsAre(1, 2, 4, 4, 8, 8, 8, 8, 16));
    for (int i = 9; i < 16; ++i) v.push_back(Element(i));
    Element extra(99);
    g_copies_left = 3;  // the new element and two old ones are copied, then a copy throws
    // The vector is full at 16, so push_back has to build a new buffer. When the fourth copy
    // throws, the three finished copies are destroyed and the old buffer is kept, leaving 16
    // elements plus extra, 17 in all.
    EXPECT_THROW(v.push_back(extra), std::runtime_error);
    g_copies_left = -1;
    ASSERT_EQ(16u, v.size());
    for (int i = 0; i < 16; ++i) EXPECT_EQ(i, v[i].value);
    EXPECT_EQ(17, g_live_elements);

    obx::types::vector_t<Element> other(services.allocator.get());
    other.emplace_back(7);
    // The target's own element, 7, must be destroyed as well. The live count stays at 17 because
    // the 16 elements change owner without being copied.
    other = std::move(v);  // the source destroys what it gets back
    EXPECT_EQ(16u, other.size());
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(17, g_live_elements);
    obx::types::vector_t<Element> copy(other);
    EXPECT_EQ(16u, copy.size());
  }
  // Checked outside the block, once the vectors and extra have been destroyed.
  EXPECT_EQ(0, g_live_elements);
  EXPECT_EQ(0, services.allocator->live_blocks());
  try {
    obx::types::vector_t<Element> huge(obx::types::vector_t<Element>::max_size() + 1, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const std::length_error& e) {
    EXPECT_STREQ("construct", e.what());
  }
}

// A case fills one of the two outputs and the other must stay empty. Ill-formed input is refused
// as a whole: "a\xc3" ends in the middle of a sequence, and not even the valid "a" is delivered.
// Lengths count code units, so x followed by a supplementary character is 3 in UTF-16.
TEST(TextConversions, ValidateTheirInput) {
  struct Case {
    const char* name;
    std::function<obx::result_t(obx::types::wstring_t&, obx::types::string_t&)> convert;
    obx::result_t result;
    std::u16string wide;
    std::string narrow;
  } cases[] = {
      {"multibyte", [](auto& w, auto&) { return obx::MultiByteToWide("gr\xc3\xbc\xc3\x9f", 6, w); },
       0, u"grüß", ""},
      {"multibyte supplementary",
       [](auto& w, auto&) { return obx::MultiByteToWide("\xf0\x9f\x98\x80", 4, w); }, 0,
       u"\U0001F600", ""},
      {"multibyte ill-formed", [](auto& w, auto&) { return obx::MultiByteToWide("a\xc3", 2, w); },
       0x80000046, u"", ""},
      {"wide pair joined",
       [](auto&, auto& n) { return obx::WideToMultiByte(u"x\U0001F600", 3, n); }, 0, u"",
       "x\xf0\x9f\x98\x80"},
      {"wide unpaired", [](auto&, auto& n) { return obx::WideToMultiByte(u"x\xD83D", 2, n); },
       0x80000046, u"", ""},
      {"utf16 valid", [](auto& w, auto&) { return obx::Utf16ToWide(u"ok\U0001F600", 4, w); }, 0,
       u"ok\U0001F600", ""},
      {"utf16 lone low surrogate", [](auto& w, auto&) { return obx::Utf16ToWide(u"\xDC00", 1, w); },
       0x80000046, u"", ""},
      {"null text", [](auto& w, auto&) { return obx::MultiByteToWide(nullptr, 3, w); },
       0x80000046, u"", ""},
  };
  for (const Case& c : cases) {
    obx::types::wstring_t wide;
    obx::types::string_t narrow;
    EXPECT_EQ(c.result, c.convert(wide, narrow)) << c.name;
    EXPECT_EQ(c.wide, std::u16string(wide.c_str())) << c.name;
    EXPECT_EQ(c.narrow, std::string(narrow.c_str())) << c.name;
  }
  host::StandardServices services;
  services.allocator->set_refuse(true);
  obx::types::wstring_t refused(services.allocator.get());
  // The string throws when its allocator refuses, but the conversion hands that back as a result
  // code, so its callers need no catch for it.
  EXPECT_EQ(0x80000041u, obx::MultiByteToWide("more than seven letters", 23, refused));
}

// The format holds radix, minimum width, fill and alignment. Width only pads: 12345 at width 3
// keeps its five digits. Centring "ff" in 7 leaves five fill characters, two before and three
// after, so the odd one goes to the right. INT64_MIN has a magnitude of 2^63, which does not fit
// in int64_t, so the sign cannot be removed by plain negation. Radixes 1 and 37 lie just outside
// the accepted range.
TEST(NumberTexts, AnyRadixWithWidthFillAndAlignment) {
  using Align = obx::NumberFormat::Align;
  struct Case {
    int64_t value;
    bool is_unsigned;
    obx::NumberFormat format;
    obx::result_t result;
    std::u16string text;
  } cases[] = {
      {255, true, {16, 0, u' ', Align::kRight}, 0, u"ff"},
      {35, true, {36, 0, u' ', Align::kRight}, 0, u"z"},
      {-1, true, {36, 0, u' ', Align::kRight}, 0, u"3w5e11264sgsf"},  // 2^64 - 1
      {0, true, {2, 0, u' ', Align::kRight}, 0, u"0"},
      {5, true, {2, 0, u' ', Align::kRight}, 0, u"101"},
      {255, true, {16, 6, u'0', Align::kRight}, 0, u"0000ff"},
      {255, true, {16, 6, u'*', Align::kLeft}, 0, u"ff****"},
      {255, true, {16, 7, u'.', Align::kCenter}, 0, u"..ff..."},
      {-42, false, {10, 5, u' ', Align::kRight}, 0, u"  -42"},
      {INT64_MIN, false, {16, 0, u' ', Align::kRight}, 0, u"-8000000000000000"},
      {12345, true, {10, 3, u' ', Align::kRight}, 0, u"12345"},
      {1, true, {1, 0, u' ', Align::kRight}, 0x80000046, u""},
      {1, true, {37, 0, u' ', Align::kRight}, 0x80000046, u""},
  };
  for (const Case& c : cases) {
    obx::types::wstring_t text;
    // The cast selects the unsigned overload; with it, -1 is formatted as 2^64 - 1.
    obx::result_t r = c.is_unsigned ? obx::NumberToText(static_cast<uint64_t>(c.value), c.format, text)
                                    : obx::NumberToText(c.value, c.format, text);
    EXPECT_EQ(c.result, r) << Narrow(c.text);
    EXPECT_EQ(c.text, std::u16string(text.c_str()));
  }
}

TEST(Tracing, BufferStartsAt512BytesAndDoublesUntilTheTextFits) {
  host::StandardServices services;
  std::u16string long_text(700, u'x');
  ASSERT_EQ(0u, obx::TraceText(services.tracer.get(), 400, long_text.c_str(), long_text.size()));
  ASSERT_EQ(0u, obx::TraceFormat(services.tracer.get(), 600, u"%s and %hs %d", long_text.c_str(),
                                 "narrow", 7));
  ASSERT_EQ(0u, obx::TraceFormat(services.tracer.get(), 700, u"short"));
  std::vector<host::TraceLine> lines = services.tracer->lines();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(long_text, lines[0].text);
  EXPECT_EQ(long_text + u" and narrow 7", lines[1].text);
  EXPECT_EQ(u"short", lines[2].text);
  // Plain text has a known length, so 700 characters, 1400 bytes, ask for 2048 at once. Formatted
  // text has 713 characters, 1426 bytes, and its length is found by trying 512, 1024 and 2048. The
  // short text fits the first try.
  EXPECT_THAT(services.tracer->buffer_sizes(), ElementsAre(2048, 512, 1024, 2048, 512));
  // Buffers that proved too small must be given back too, not only the one that was finally
  // traced.
  EXPECT_EQ(0u, services.tracer->outstanding_buffers());
  EXPECT_EQ(0x80000046u, obx::TraceText(nullptr, 400, u"x", 1));
}

// The name is appended directly, without adding a separator, so the base path must already end in
// one; this is also why both slash styles work. A null path raises an error with code 1.
TEST(ShinglesStub, IndexPathIsTheBasePathFollowedByLucene) {
  EXPECT_EQ(u"/srv/zaq/lucene", std::u16string(autox::helpers::GetShinglesIndexPath(u"/srv/zaq/").view()));
  EXPECT_EQ(u"C:\\zaq\\lucene", std::u16string(autox::helpers::GetShinglesIndexPath(u"C:\\zaq\\").view()));
  try {
    autox::helpers::GetShinglesIndexPath(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const ZAQErrorException& e) {
    EXPECT_EQ(1, e.code());
  }
}

TEST(ShinglesStub, SessionSearcherIsMadeOnceAndDoesNothing) {
  LogCapture log(ZAQ_LOG_FLOOD);
  host::StandardServices services;
  long live_before = obx::LiveObjectCounter().load();
  obx::Ptr<autox::ISearcher> kept;
  ASSERT_EQ(0u, autox::helpers::GetShinglesSearcher(services.locator.get(), u"/srv/zaq/", kept));
  ASSERT_TRUE(kept);
  autox::ISearcher* first = kept.get();
  // The pointer already holds the searcher when it is passed in again, and the same object must
  // come back.
  EXPECT_EQ(0u, autox::helpers::GetShinglesSearcher(services.locator.get(), u"/srv/zaq/", kept));
  EXPECT_EQ(first, kept.get());

  uint64_t shingles[] = {1, 2, 3};
  // The two ends start out different, so they can be equal afterwards only if Search wrote the
  // range, even though it finds nothing.
  autox::SearchResultRange range = {reinterpret_cast<autox::SearchResult*>(8), nullptr};
  EXPECT_EQ(0x20000000u, kept->Search(shingles, 3, &range));
  EXPECT_EQ(range.begin, range.end);
  EXPECT_EQ(0x20000000u, kept->SearchNearest(shingles, 3, 10, &range));
  EXPECT_EQ(range.begin, range.end);

  struct Query {
    obx::iid_t iid;
    obx::result_t result;
  } queries[] = {{0, 0}, {autox::ISearcher::iid, 0}, {autox::ISerializable::iid, 0},
                 {autox::ISearchWriter::iid, 0}, {0x0BADF00D, 0x80000001}};
  for (const Query& q : queries) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(q.result, kept->QueryInterface(q.iid, &out)) << std::hex << q.iid;
    if (q.result == 0) {
      ASSERT_NE(nullptr, out);
      // A successful query adds a reference, which is dropped at once so that the loop does not
      // keep the searcher alive.
      static_cast<obx::IObject*>(out)->Release();
    } else {
      EXPECT_EQ(nullptr, out);
    }
  }
  obx::Ptr<autox::ISerializable> serializable;
  ASSERT_EQ(0u, kept->QueryInterface(autox::ISerializable::iid, serializable.put()));
  EXPECT_EQ(0x20000000u, serializable->Save());
  // The searcher is still held here, so the counter returning to its baseline shows that it does
  // not count itself and that the factory used to make it was released.
  EXPECT_EQ(live_before, obx::LiveObjectCounter().load());  // the factory is gone
  EXPECT_THAT(log.lines(), ElementsAre());

  obx::Ptr<autox::ISearcher> none;
  // A null path is reported twice in different numbers: the caller gets 255, while the log line
  // carries 1, the code that building the index path from null raises.
  EXPECT_EQ(255u, autox::helpers::GetShinglesSearcher(services.locator.get(), nullptr, none));
  EXPECT_FALSE(none);
  std::vector<std::string> lines;
  for (const CapturedLine& line : log.lines()) lines.push_back(Narrow(line.text));
  EXPECT_THAT(lines, ElementsAre("EngineSession::GetShinglesSearcher: can't convert storage path,result = 1"));
}

TEST(ShinglesStub, DatabaseWriterOpensTheIndexForWriting) {
  LogCapture log(ZAQ_LOG_FLOOD);
  host::StandardServices services;
  obx::Ptr<autox::ISearchWriter> writer;
  ASSERT_EQ(0u, autox::helpers::CreateShinglesWriter(services.locator.get(), u"/srv/update/", writer));
  ASSERT_TRUE(writer);
  uint64_t shingles[] = {4, 5};
  EXPECT_EQ(0x20000000u, writer->AddDocument(1, shingles, 2));
  EXPECT_EQ(0x20000000u, writer->Commit());
  // The pointer still holds the writer from the first call. The failed call must clear it, so that
  // a caller is not left with a writer for another path.
  EXPECT_EQ(255u, autox::helpers::CreateShinglesWriter(services.locator.get(), nullptr, writer));
  EXPECT_FALSE(writer);
  std::vector<std::string> lines;
  for (const CapturedLine& line : log.lines()) lines.push_back(Narrow(line.text));
  EXPECT_THAT(lines, ElementsAre("autox::helpers::CreateShinglesWriter: can't convert string,result = 1"));
}

}  // namespace
