// The signature base, its MD5 sections, the MD5 compilers and the serialisation frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/codec/byte_order.h"
#include "foundation/codec/md5.h"
#include "foundation/core/errors.h"
#include "foundation/core/memory.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
#include "foundation/tests/failing_allocator.h"
#include "foundation/tests/log_capture.h"
#include "plugins/imq/base/automaton_section.h"
#include "plugins/imq/base/imq_base.h"
#include "plugins/imq/base/sections.h"
#include "plugins/imq/base/trie_sections.h"
#include "plugins/imq/compilers/trie_compilers.h"
#include "plugins/imq/compilers/md5_compiler.h"
#include "plugins/imq/config/imq_config.h"
#include "plugins/imq/search/serializable.h"
#include "plugins/imq/tests/osr_shapes.h"

namespace imq {
namespace {

using Bytes = std::vector<uint8_t>;

// Shared by the storages, bases, sections and compilers of these tests. Buffers a search hands out
// are freed with this same allocator, so the two sides of an allocation match.
const ZAQAllocator* A() { return ZAQDefaultAllocator(); }

// Deletes a file left by an earlier run before giving out its path. SavesAndLoads depends on this,
// since it expects no file at its path until something has been written.
std::string TempPath(const std::string& name) {
  const std::string path = ::testing::TempDir() + "/imq_base_" + name;
  std::remove(path.c_str());
  return path;
}

// A storage file open for writing, closed (and so saved) by the destructor unless taken.
struct Storage {
  explicit Storage(const std::string& name) : path(TempPath(name)) {
    handle = fstorage_create(A());
    EXPECT_EQ(fstorage_connect(handle, ZAQToUtf16(path).c_str(), 770, 0644, nullptr), 0);
  }
  // Order matters: the close saves through the handle, the destroy then frees it, and the file is
  // removed last, when nothing can write it again. Bases opened over the handle must be gone by
  // then, so tests declare the Storage before its BasePtr.
  ~Storage() {
    if (handle != nullptr) {
      fstorage_close(handle);
      fstorage_destroy(handle);
    }
    std::remove(path.c_str());
  }
  // Replaces the data of a section that exists and creates it otherwise, so a test can damage or
  // swap a section while a base is open over the same handle. The ASSERT macros leave only this
  // helper on failure; the calling test runs on.
  void Put(uint32_t id, const Bytes& data) {
    fstorage_section* s = fstorage_get_section(handle, id);
    if (s == nullptr) s = fstorage_section_create(handle, id);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(fstorage_section_set_data(s, data.data(), data.size()), 0);
  }
  // Returns a copy, so bytes taken before a Compile can be compared with those after it. A section
  // that does not exist and one without data both come back empty; a caller can't tell them apart
  // here.
  Bytes Get(uint32_t id) {
    fstorage_section* s = fstorage_get_section(handle, id);
    if (s == nullptr) return {};
    const uint8_t* d = fstorage_section_data(s);
    return Bytes(d, d + fstorage_section_size(s));
  }
  std::string path;
  fstorage* handle = nullptr;
};

// One character repeated 16 times, so digests sort as their characters do and the first byte is
// enough to name one: Digest('a') is sixteen bytes of 0x61.
Bytes Digest(char c) { return Bytes(16, static_cast<uint8_t>(c)); }

// Lays out 24 header bytes and then the payload. The header holds the magic and the count, both
// big-endian, at 0 and 4, and the MD5 of the payload at 8. The count is taken as given and not
// derived from the payload, which lets a test write one that doesn't fit.
Bytes Section(uint32_t count, const Bytes& payload) {
  Bytes out(24);
  WriteSectionHeader(out.data(), count, payload.data(), payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct BaseDeleter {
  void operator()(IMQBase* b) const { DestroyBase(b); }
};
using BasePtr = std::unique_ptr<IMQBase, BaseDeleter>;

// The base works over the storage's handle without owning it: several bases may be open over one
// Storage, which still closes the handle itself. In access, 1 is reading, 2 is writing and 3 is
// both.
BasePtr Open(Storage& s, int access) { return BasePtr(CreateBase(s.handle, A(), access)); }

// A section the base doesn't have counts as not found, so a false answer alone doesn't show that
// the section was searched. The null result asks for the flag only, which leaves nothing to free.
bool Found(IMQBase* base, uint32_t id, const Bytes& digest) {
  IMQAbstractSection* section = nullptr;
  if (base->GetSection(id, &section) != 0) return false;
  IMQSignatureItem query{const_cast<uint8_t*>(digest.data()), digest.size(), 1, 0};
  bool found = false;
  EXPECT_EQ(section->Search(&query, &found, nullptr, true), 0);
  return found;
}

TEST(ImqBase, EmptyStorageAndCreation) {
  Storage s("empty.fs");
  BasePtr base = Open(s, 3);
  // With 0 as the first argument nothing is created: an empty storage loads without error, yet its
  // sections stay absent.
  EXPECT_EQ(base->Load(0, 1), 0);
  IMQAbstractSection* section = nullptr;
  EXPECT_EQ(base->GetSection(kImqSectionMd5, &section), kImqSectionNotFound);
  IMQConfig config;
  // No configuration is stored here, so GetConfig succeeds with the defaults instead of failing.
  EXPECT_EQ(base->GetConfig(&config), 0);
  EXPECT_EQ(config.field(kImqGifSkipAfter), 6000);

  // With creation each MD5 main section is made: a header over nothing.
  EXPECT_EQ(base->Load(1, 1), 0);
  uint8_t nothing[16];
  // The MD5 of no bytes is what the header of a section with an empty payload must carry. It is
  // not sixteen zeros, so a header left blank would fail the comparison below.
  MD5Digest(nullptr, 0, nothing);
  for (uint32_t id : {kImqSectionMd5, kImqSectionMd5Type8, kImqSectionMd5Type9, kImqSectionMd5Type11,
                      kImqSection10, kImqSection12, kImqSection13, kImqSectionClassifier}) {
    const Bytes data = s.Get(id);
    ASSERT_EQ(data.size(), 24u) << std::hex << id;
    EXPECT_EQ(zaq::ReadBE32(data.data()), kImqSectionMagic);
    EXPECT_EQ(zaq::ReadBE32(data.data() + 4), 0u);
    EXPECT_EQ(std::memcmp(data.data() + 8, nothing, 16), 0);
    EXPECT_EQ(base->GetSection(id, &section), 0);
  }
  EXPECT_EQ(base->Refused(), kImqMissing);
}

TEST(ImqBase, ConfigurationRoundTripAndCut) {
  Storage s("config.fs");
  BasePtr base = Open(s, 3);
  IMQConfig config;
  SetConfigDefaults(&config);
  config.field(kImqGifMaxFrames) = 3;
  EXPECT_FALSE(base->HasConfig());
  EXPECT_EQ(base->SetConfig(&config), 0);
  EXPECT_TRUE(base->HasConfig());
  EXPECT_EQ(s.Get(kImqSectionConfig).size(), 176u);
  // Zeroed first, so the 3 read back can only have come from the stored section.
  IMQConfig read{};
  EXPECT_EQ(base->GetConfig(&read), 0);
  EXPECT_EQ(read.field(kImqGifMaxFrames), 3);

  Bytes longer = s.Get(kImqSectionConfig);
  // A blob of 200 bytes is accepted. GetConfig uses the first 176 and also writes the section back
  // at that length, so this read changes the storage.
  longer.resize(200, 0xEE);
  s.Put(kImqSectionConfig, longer);
  EXPECT_EQ(base->GetConfig(&read), 0);
  EXPECT_EQ(s.Get(kImqSectionConfig).size(), 176u);

  // These bases share the handle with the first one. The access is kept per base: the same storage
  // that took SetConfig above refuses it through a base opened for reading.
  BasePtr read_only = Open(s, 1);
  EXPECT_EQ(read_only->SetConfig(&config), kImqNoWriteAccess);
  BasePtr write_only = Open(s, 2);
  EXPECT_EQ(write_only->Load(0, 1), kImqNoReadAccess);
}

// Each case damages one section in one way, then loads it twice: through a base and as a section
// object of its own. A damaged main section is left out and the base still loads with 0, while a
// damaged extra section (0x5B0031) makes the base's Load return kImqMissing.
TEST(ImqBase, DamagedSectionsAreRefusedWithoutReadingOutside) {
  struct Case {
    const char* reason;
    uint32_t id;
    Bytes data;
    std::u16string log;  // a line the refusal logs
    int load;            // the base's Load
  };
  const Bytes two = Concat({Digest('a'), Digest('b')});
  Bytes bad_magic = Section(2, two);
  bad_magic[0] ^= 1;
  Bytes bad_digest = Section(2, two);
  // Offset 30 is byte 6 of the first digest. Magic and count stay right, so only the checksum can
  // refuse this section.
  bad_digest[30] ^= 1;
  Bytes cut = Section(2, two);
  cut.resize(24 + 20);
  // The header is written again over the 20 bytes that remain, so the checksum is valid and the
  // count check has to catch the cut: two digests need 32 bytes, and 20 hold one and a quarter.
  WriteSectionHeader(cut.data(), 2, cut.data() + 24, 20);
  const Case cases[] = {
      {"count beyond the payload", kImqSectionMd5, Section(3, two), u"Digest count 3 does not fit section 0x5b0000. Data corrupted.", 0},
      {"header under 24 bytes", kImqSectionMd5, Bytes(20, 0), u"Section 0x5b0000 is shorter than its header. Data corrupted.", 0},
      {"wrong magic", kImqSectionMd5Type8, bad_magic, u"Wrong magic number for section 0x5b0004. Data corrupted.", 0},
      {"wrong digest", kImqSectionMd5Type11, bad_digest, u"Invalid md5 checksum for data in section 0x5b0011. Data corrupted", 0},
      {"cut inside a digest", kImqSectionMd5Type9, cut, u"Digest count 2 does not fit section 0x5b0007. Data corrupted.", 0},
      {"extra section corrupt", 0x5B0031, bad_digest, u"Invalid md5 checksum for data in section 0x5b0031. Data corrupted", kImqMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Made before the base is opened, so that the lines logged during its Load are captured.
    // Loading may log other lines too, hence the search for one matching line further down.
    LogCapture capture(ZAQ_LOG_FLOOD);
    Storage s("damaged.fs");
    s.Put(c.id, c.data);
    BasePtr base = Open(s, 1);
    EXPECT_EQ(base->Load(0, 1), c.load);
    IMQAbstractSection* section = nullptr;
    EXPECT_EQ(base->GetSection(c.id, &section), kImqSectionNotFound);
    const auto lines = capture.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const CapturedLine& l) { return l.text == c.log; }));
    // The section object itself reports the code.
    IMQBaseMD5Section direct(A(), s.handle, c.id, 1);
    // The section object returns the error that the base's Load turns into 0 for a main section. A
    // maintainer who needs the reason for a refusal has to look here or in the log.
    EXPECT_EQ(direct.Load(1), kImqMissing);
    EXPECT_FALSE(direct.IsLoaded());
  }
  // A configuration blob shorter than its 176 bytes.
  Storage s("short_config.fs");
  // Unlike a damaged MD5 main section, a configuration of 100 bytes stops the base's whole Load,
  // with the same code that GetConfig returns.
  s.Put(kImqSectionConfig, Bytes(100, 0));
  IMQConfig config;
  EXPECT_EQ(Open(s, 1)->GetConfig(&config), kImqStorageSection);
  EXPECT_EQ(Open(s, 1)->Load(0, 1), kImqStorageSection);
}

// Covers the set sizes where a binary search tends to go wrong: zero, one and two digests, and an
// odd number. Payloads are in ascending order, as the search needs. Absent values lie below the
// set ('0'), between members ('b', 'h') and above it ('z').
TEST(ImqMd5Section, FindOverSmallAndUnsortedSets) {
  struct Case {
    const char* name;
    Bytes payload;
    uint32_t count;
    std::vector<char> present, absent;
  } cases[] = {
      {"none", {}, 0, {}, {'a'}},
      {"one", Digest('a'), 1, {'a'}, {'b'}},
      {"two: both found in the final step", Concat({Digest('a'), Digest('b')}), 2, {'a', 'b'}, {'c', '0'}},
      {"five", Concat({Digest('a'), Digest('c'), Digest('e'), Digest('g'), Digest('i')}), 5, {'a', 'c', 'e', 'g', 'i'},
       {'b', 'h', 'z'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Storage s("find.fs");
    s.Put(kImqSectionMd5, Section(c.count, c.payload));
    IMQBaseMD5Section section(A(), s.handle, kImqSectionMd5, 1);
    ASSERT_EQ(section.Load(1), 0);
    for (char p : c.present) {
      // The flag starts at the opposite of the expected answer, here and in the loop for absent
      // digests, so a Find that returned 0 without writing it would be noticed.
      bool found = false;
      EXPECT_EQ(section.Find(Digest(p).data(), &found, true), 0);
      EXPECT_TRUE(found) << p;
    }
    for (char p : c.absent) {
      bool found = true;
      EXPECT_EQ(section.Find(Digest(p).data(), &found, true), 0);
      EXPECT_FALSE(found) << p;
    }
  }
  // Unsorted: the binary search may miss what the linear scan finds.
  Storage s("unsorted.fs");
  s.Put(kImqSectionMd5, Section(4, Concat({Digest('d'), Digest('c'), Digest('b'), Digest('a')})));
  IMQBaseMD5Section section(A(), s.handle, kImqSectionMd5, 1);
  ASSERT_EQ(section.Load(1), 0);
  bool found = false;
  // The last argument picks the method: true is the binary search, which relies on ascending
  // digests, and false is the linear scan, which doesn't. Loading accepts the unsorted section, so
  // the order is for the caller to know or to ask of IsSorted.
  section.Find(Digest('b').data(), &found, true);
  EXPECT_FALSE(found);
  section.Find(Digest('b').data(), &found, false);
  EXPECT_TRUE(found);
  bool sorted = true;
  EXPECT_EQ(section.IsSorted(&sorted), 0);
  EXPECT_FALSE(sorted);

  // A found query is copied into the result through the section's allocator.
  Bytes query = Digest('a');
  // The item is {data, size, type, frame}. Type and frame of the query are carried over to the
  // result unchanged, next to a copy of the 16 bytes.
  IMQSignatureItem item{query.data(), 16, 3, 2}, result{};
  EXPECT_EQ(section.Search(&item, &found, &result, false), 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(result.type, 3u);
  EXPECT_EQ(result.frame, 2u);
  EXPECT_EQ(std::memcmp(result.data, query.data(), 16), 0);
  // The copy in the result belongs to the caller and has to go back to the allocator the section
  // was made with.
  ZAQFree(A(), result.data);
  // A query that isn't 16 bytes long is an ordinary miss with code 0, not an error. The flag is
  // still true from the search before, so the section must clear it.
  IMQSignatureItem shorter{query.data(), 15, 3, 2};
  EXPECT_EQ(section.Search(&shorter, &found, nullptr, false), 0);
  EXPECT_FALSE(found);
}

// Follows one target section through Compile, Merge, Append, Sort and UpdateHeader. The steps
// build on each other: each expected content starts from what the step before left behind.
TEST(ImqMd5Section, CompileAndMerge) {
  Storage s("merge.fs");
  // Stores the digests under the id and loads them back as a writable section. Ids must differ
  // between sections that are alive together, as a second Put under the same id replaces the data
  // the first was loaded from.
  auto section = [&](uint32_t id, const Bytes& payload, uint32_t n) {
    s.Put(id, Section(n, payload));
    auto* made = new IMQBaseMD5Section(A(), s.handle, id, 3);
    EXPECT_EQ(made->Load(1), 0);
    return std::unique_ptr<IMQBaseMD5Section>(made);
  };
  // Spells a section as the first byte of each digest in stored order, so one string shows
  // membership, order and duplicates at once.
  auto contents = [](const IMQBaseMD5Section& m) {
    std::string out;
    for (uint32_t i = 0; i < m.count(); ++i) out += static_cast<char>(m.digests()[16 * i]);
    return out;
  };
  // {B, A, B} compiled: {A, B}, and the former digests are gone.
  auto target = section(kImqSectionMd5, Digest('z'), 1);
  auto update = section(0x5B0030, Concat({Digest('b'), Digest('a'), Digest('b')}), 3);
  // Compile replaces, sorts and removes duplicates: 'z' is gone, and b, a, b becomes "ab". The
  // stored section is complete on return, with 24 + 2 * 16 = 56 bytes, count 2 and a fresh
  // checksum, so no UpdateHeader is needed after it.
  ASSERT_EQ(target->Compile(update.get()), 0);
  EXPECT_EQ(contents(*target), "ab");
  const Bytes data = s.Get(kImqSectionMd5);
  ASSERT_EQ(data.size(), 24u + 32u);
  uint8_t digest[16];
  MD5Digest(data.data() + 24, 32, digest);
  EXPECT_EQ(std::memcmp(data.data() + 8, digest, 16), 0);
  EXPECT_EQ(zaq::ReadBE32(data.data() + 4), 2u);
  // A section of another kind is refused.
  SectionFrame other(A(), s.handle, kImqSection10, 3);
  EXPECT_EQ(target->Compile(&other), kImqMissing);

  // L0 = {A, C}, L1 = {C}: C is L1's, so R0 = {C} keeps it and R1 = {C} drops it.
  auto l0 = section(0x5B0031, Concat({Digest('a'), Digest('c')}), 2);
  auto l1 = section(0x5B0032, Digest('c'), 1);
  auto r = section(0x5B0033, Digest('c'), 1);
  auto empty = section(0x5B0034, {}, 0);
  // Position links the two arrays: removal list i takes out only those digests whose last add list
  // is also number i. The digest c is in both add lists and so belongs to number 1.
  IMQBaseMD5Section* adds[] = {l0.get(), l1.get()};
  IMQBaseMD5Section* r0[] = {r.get()};
  // With one removal list, number 0, the c in it doesn't apply and "ac" results. In the second
  // call the same section stands at position 1 and removes c. The target's former content isn't an
  // input: the b it held is gone after the first Merge.
  ASSERT_EQ(target->Merge(r0, 1, adds, 2), 0);
  EXPECT_EQ(contents(*target), "ac");
  IMQBaseMD5Section* r1[] = {empty.get(), r.get()};
  // The empty section only fills position 0, so that r lands at position 1.
  ASSERT_EQ(target->Merge(r1, 2, adds, 2), 0);
  EXPECT_EQ(contents(*target), "a");
  EXPECT_EQ(target->Merge(nullptr, 64, adds, 2), kImqInvalidArgument);
  IMQBaseMD5Section* nulls[] = {nullptr};
  // A null entry among the add lists is refused too. Both refusals leave the target at "a", which
  // the Append below starts from.
  EXPECT_EQ(target->Merge(nullptr, 0, nulls, 1), kImqInvalidArgument);

  // Append grows the data and the count; the header's digest waits for UpdateHeader.
  ASSERT_EQ(target->Append(Concat({Digest('q'), Digest('b')}).data(), 2), 0);
  EXPECT_EQ(contents(*target), "aqb");
  ASSERT_EQ(target->Sort(), 0);
  EXPECT_EQ(contents(*target), "abq");
  // Has to come after the last change to the digests. A section loaded with a stale checksum is
  // refused, so the reread below would fail without this call.
  ASSERT_EQ(target->UpdateHeader(), 0);
  IMQBaseMD5Section reread(A(), s.handle, kImqSectionMd5, 1);
  EXPECT_EQ(reread.Load(1), 0);
  EXPECT_EQ(contents(reread), "abq");
  // Access is checked first: the digests are in order already, yet sorting a section opened for
  // reading is still refused.
  EXPECT_EQ(reread.Sort(), kImqNoWriteAccess);
}

TEST(ImqCompiler, Md5TextsToASection) {
  LogCapture capture(ZAQ_LOG_FLOOD);
  IMQCompiler* compiler = CreateMd5Compiler(A(), kImqSectionMd5);
  ASSERT_NE(compiler, nullptr);
  EXPECT_FALSE(compiler->IsValid());
  EXPECT_EQ(compiler->SerializedSize(), 0);
  const char* text = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(compiler->InsertInformation(text), 0);
  // The repeated text is accepted but stored once, which is why the size is 24 + 16 = 40 and the
  // count read below is 1.
  EXPECT_EQ(compiler->InsertInformation(text), 0);
  EXPECT_EQ(compiler->SerializedSize(), 40);
  // One digit short of 32. The text is refused and logged with its length, and what was inserted
  // before stays: the output is still 40 bytes.
  EXPECT_EQ(compiler->InsertInformation("00112233445566778899aabbccddeef"), -1);
  const auto lines = capture.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const CapturedLine& l) {
    return l.text == u"Ostrel: IMQMD5Compiler invalid signature: size=31,sig=00112233445566778899aabbccddeef";
  }));
  // This compiler answers -1 even for a text it has just taken, so FindSignature can't serve to
  // test for duplicates.
  EXPECT_EQ(compiler->FindSignature(text), -1);
  EXPECT_EQ(compiler->GetClassifier(), nullptr);
  EXPECT_EQ(compiler->GetSectionId(), kImqSectionMd5);
  EXPECT_EQ(compiler->Deserialize(nullptr), -1);
  // Serialize is given no buffer size, so the caller makes room for SerializedSize() bytes
  // beforehand.
  Bytes out(40);
  EXPECT_EQ(compiler->Serialize(out.data()), 40);
  EXPECT_EQ(zaq::ReadBE32(out.data()), kImqSectionMagic);
  EXPECT_EQ(zaq::ReadBE32(out.data() + 4), 1u);
  EXPECT_EQ(out[24], 0x00);
  EXPECT_EQ(out[39], 0xff);
  DestroyCompiler(compiler);

  struct Type {
    uint32_t type;
    uint32_t section;
  } types[] = {{1, kImqSectionMd5}, {11, kImqSectionMd5Type11}, {10, kImqSection10}, {12, kImqSection12}, {13, kImqSection13}};
  for (const auto& t : types) {
    IMQCompiler* c = CreateCompilerForType(A(), t.type, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetSectionId(), t.section);
    DestroyCompiler(c);
  }
  // A type without a compiler and a missing allocator both give null instead of throwing, and
  // DestroyCompiler takes that null.
  EXPECT_EQ(CreateCompilerForType(A(), 2, nullptr), nullptr);
  EXPECT_EQ(CreateCompilerForType(nullptr, 1, nullptr), nullptr);
  DestroyCompiler(nullptr);

  uint8_t bytes[3];
  // Five digits fill three bytes, pair by pair, and a pair is read up to its first character that
  // isn't a digit: "4g" gives 4, not 0x40, and "g4" gives 0. The single "a" at the end becomes the
  // high half, 0xa0. Bad text gives no error, so callers must check it beforehand.
  HexTextToBytes("4gg4a", 5, bytes);
  EXPECT_EQ(bytes[0], 4);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[2], 0xa0);
}

TEST(ImqSerialisation, SavesAndLoads) {
  LogCapture capture(ZAQ_LOG_FLOOD);
  IMQCompiler* compiler = CreateMd5Compiler(A(), kImqSectionMd5);
  const std::string path = TempPath("saved.fs");
  // Nothing to write: no file.
  EXPECT_EQ(compiler->SaveToFile(path.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_EQ(compiler->InsertInformation("ffeeddccbbaa99887766554433221100"), 0);
  // The first real save finds no storage at the path, logs that and creates one. Only where
  // creating fails as well, as in the absent folder below, does it return 5.
  EXPECT_EQ(compiler->SaveToFile(path.c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(path));
  auto lines = capture.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const CapturedLine& l) {
    return l.text == u"Couldn't connect to storage " + ZAQToUtf16(path) + u",trying to create it";
  }));
  EXPECT_EQ(compiler->SaveToFile((::testing::TempDir() + "/no/such/folder/x.fs").c_str()), 5);
  EXPECT_EQ(compiler->SaveToFile(nullptr), 1);
  EXPECT_EQ(compiler->SaveToStorage(nullptr), 1);
  EXPECT_EQ(compiler->SaveToSection(nullptr), 1);

  // The saved section is a valid MD5 section of the base.
  fstorage* saved = fstorage_create(A());
  // The file is opened through a handle of its own, so what the base reads below has come from
  // disk and not from the compiler's memory.
  ASSERT_EQ(fstorage_connect_with_mode(saved, ZAQToUtf16(path).c_str(), 0, 1, nullptr), 0);
  BasePtr base(CreateBase(saved, A(), 1));
  ASSERT_EQ(base->Load(0, 1), 0);
  Bytes digest(16);
  HexTextToBytes("ffeeddccbbaa99887766554433221100", 32, digest.data());
  EXPECT_TRUE(Found(base.get(), kImqSectionMd5, digest));

  // Loading: a storage without the section answers 1 and leaves -3.
  IMQCompiler* other = CreateMd5Compiler(A(), kImqSectionMd5Type8);
  EXPECT_EQ(other->LoadFromStorage(saved), 1);
  EXPECT_EQ(saved->last_error, -3);
  EXPECT_EQ(other->LoadFromFile((::testing::TempDir() + "/missing.fs").c_str()), 4);
  EXPECT_EQ(fstorage_connect_with_mode(saved, u"x", 0, 0, nullptr), -2);
  DestroyCompiler(other);
  DestroyCompiler(compiler);
  // The base works over this handle, so it goes before the handle is destroyed.
  base.reset();
  fstorage_destroy(saved);
  std::remove(path.c_str());
}

TEST(ImqSerialisation, ChecksumAndHexText) {
  const uint8_t one = 0x61;
  EXPECT_EQ(QueryChecksum(&one, 1) >> 32, 0u);
  // The checksum is 64 bits wide, but for this input the CRC-32 fills only the lower half and the
  // upper half stays zero.
  EXPECT_EQ(QueryChecksum(&one, 1) & 0xFFFFFFFFu, 0xE8B7BE43u);  // CRC-32 of "a"
  EXPECT_EQ(QueryChecksum(nullptr, 0), 0u);
  const uint8_t check[] = "123456789";
  // The well-known check value of CRC-32. The length 9 leaves out the literal's terminating zero.
  EXPECT_EQ(Crc32(check, 9), 0xCBF43926u);
  const uint8_t two[] = {0x00, 0xAB};
  char* text = BytesToHexText(A(), two, 2);
  EXPECT_STREQ(text, "00ab");
  ZAQFree(A(), text);
  ZAQAllocator failing = *A();
  // Stands in for exhausted memory. BytesToHexText throws then, so its callers don't test for null
  // but must be ready for the exception.
  failing.alloc = [](void*, size_t) -> void* { return nullptr; };
  EXPECT_THROW(BytesToHexText(&failing, two, 2), ZAQErrorException);
}

// Two updates that carry the same section can't be combined. CompileUpdates finds this out before
// it writes, so the target still has 't' after both refusals. With a single update the section is
// replaced, not extended: 'a' is in and 't' is out.
TEST(ImqBase, CompileUpdatesRefusesDuplicatesBeforeAnyChange) {
  Storage target("target.fs");
  target.Put(kImqSectionMd5Type8, Section(1, Digest('t')));
  Storage u1("u1.fs"), u2("u2.fs"), u3("u3.fs");
  u1.Put(kImqSectionMd5Type8, Section(1, Digest('a')));
  u2.Put(kImqSectionMd5Type8, Section(1, Digest('b')));
  u3.Put(kImqSectionMd5Type8, Section(1, Digest('c')));
  BasePtr base = Open(target, 3);
  ASSERT_EQ(base->Load(1, 1), 0);
  BasePtr b1 = Open(u1, 3), b2 = Open(u2, 3), b3 = Open(u3, 3);
  ASSERT_EQ(b1->Load(0, 1), 0);
  ASSERT_EQ(b2->Load(0, 1), 0);
  ASSERT_EQ(b3->Load(0, 1), 0);
  IMQBase* both[] = {b1.get(), b2.get()};
  EXPECT_EQ(base->CompileUpdates(both, 2, 0), kImqMissing);
  EXPECT_TRUE(Found(base.get(), kImqSectionMd5Type8, Digest('t')));
  // The clash must be found wherever it sits in the list, so a third update stands ahead of the
  // pair used before.
  IMQBase* three[] = {b3.get(), b1.get(), b2.get()};
  EXPECT_EQ(base->CompileUpdates(three, 3, 0), kImqMissing);
  EXPECT_TRUE(Found(base.get(), kImqSectionMd5Type8, Digest('t')));
  IMQBase* one[] = {b1.get()};
  EXPECT_EQ(base->CompileUpdates(one, 1, 0), 0);
  EXPECT_TRUE(Found(base.get(), kImqSectionMd5Type8, Digest('a')));
  EXPECT_FALSE(Found(base.get(), kImqSectionMd5Type8, Digest('t')));
}


// Records {u32 n; packed digits} of hexadecimal texts.
Bytes HexSamples(std::initializer_list<std::string> texts) {
  Bytes out;
  for (const std::string& t : texts) {
    const uint32_t n = static_cast<uint32_t>(t.size());
    out.insert(out.end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0, 0});
    for (size_t i = 0; i < t.size(); i += 2) {
      auto nib = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
      out.push_back(static_cast<uint8_t>(nib(t[i]) << 4 | (i + 1 < t.size() ? nib(t[i + 1]) : 0)));
    }
  }
  return out;
}

// For a trie section a hit is the 4-byte id of the matching sample. The result holds allocated
// data only when something was found, so it is freed only then.
bool Hit(IMQAbstractSection* section, const Bytes& query, uint32_t type, int32_t* id = nullptr) {
  IMQSignatureItem item{const_cast<uint8_t*>(query.data()), query.size(), type, 0};
  IMQSignatureItem result{};
  bool found = false;
  EXPECT_EQ(section->Search(&item, &found, &result, true), 0);
  if (found) {
    EXPECT_EQ(result.size, 4u);
    if (id != nullptr) std::memcpy(id, result.data, 4);
    ZAQFree(A(), result.data);
  }
  return found;
}

TEST(ImqTrieSections, CompileReplacesAndRefusesShortUpdates) {
  Storage target("t10.fs"), update("u10.fs");
  IMQ10Section own(A(), target.handle, kImqSection10, 3);
  ASSERT_EQ(own.CreateEmpty(), 0);
  update.Put(kImqSection10, Section(0, {}));
  // This object is loaded again after each Put to pick up the new update, so despite its name it
  // is empty only for the first Compile.
  IMQ10Section empty(A(), update.handle, kImqSection10, 3);
  ASSERT_EQ(empty.Load(0), 0);
  EXPECT_EQ(own.Compile(&empty), 0);
  EXPECT_EQ(target.Get(kImqSection10).size(), 24u + 28u);

  const std::string q(40, 'a');
  // The header count is 0 although two samples follow, and they still compile: the records
  // themselves mark where each sample ends.
  update.Put(kImqSection10, Section(0, HexSamples({std::string(46, 'a'), std::string(33, 'a')})));
  ASSERT_EQ(empty.Load(0), 0);
  EXPECT_EQ(own.Compile(&empty), 0);
  const Bytes kept = target.Get(kImqSection10);
  IMQConfig config;
  SetConfigDefaults(&config);
  // Called again after the second Compile too, so that the searches run with the configured limits
  // on the new tree.
  own.SetConfig(&config);
  // 40 characters: at most 6 edits, stored lengths 34 to 46.
  EXPECT_TRUE(Hit(&own, Bytes(q.begin(), q.end()), 10));
  // One character less changes the limit from 6 edits to 5, so neither stored length is near
  // enough any more.
  const std::string q39(39, 'a');
  EXPECT_FALSE(Hit(&own, Bytes(q39.begin(), q39.end()), 10));  // 46 is 7 away; 33 is 6 away but beyond 5
  update.Put(kImqSection10, Section(0, HexSamples({std::string(34, 'a')})));
  ASSERT_EQ(empty.Load(0), 0);
  EXPECT_EQ(own.Compile(&empty), 0);
  own.SetConfig(&config);
  int32_t id = 0;
  EXPECT_TRUE(Hit(&own, Bytes(q.begin(), q.end()), 10, &id));
  // Ids start again at 1 with each Compile, since the former samples are dropped. An id therefore
  // means something only together with the compile that produced it.
  EXPECT_EQ(id, 1);
  const Bytes before = target.Get(kImqSection10);
  // Ten bytes don't even hold a header. Compile refuses with -9 and the target keeps its bytes
  // exactly.
  update.Put(kImqSection10, Bytes(10, 0));
  empty.Load(0);
  EXPECT_EQ(own.Compile(&empty), -9);
  EXPECT_EQ(target.Get(kImqSection10), before);
  EXPECT_NE(kept, before);
  IMQBaseMD5Section wrong(A(), update.handle, kImqSectionMd5, 3);
  EXPECT_EQ(own.Compile(&wrong), kImqMissing);
}

TEST(ImqTrieSections, TypeTwelveClassifiesEachRecordFirst) {
  Storage target("t12.fs"), update("u12.fs");
  // Lexems S (id 1) and C (id 2); the sequence (1, -1, 2) as id 1.
  update.Put(kImqSectionClassifier, Section(0, {1, 0, 0, 0, 0x01, 1, 0, 0, 0, 0x03}));
  update.Put(kImqSection12, Section(0, {3, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0}));
  IMQClassifierSection classifier(A(), target.handle, kImqSectionClassifier, 3);
  // The section keeps using the classifier it is given when it searches. It is declared after the
  // classifier and so destroyed before it.
  IMQ12Section own(A(), target.handle, kImqSection12, 3, &classifier);
  ASSERT_EQ(classifier.CreateEmpty(), 0);
  int32_t lexem = 7;
  const uint8_t s = 0x01;
  // A classifier without lexems succeeds and answers -1 for unknown. The variable starts at 7 so
  // that the -1 must have been written.
  EXPECT_EQ(classifier.Classify(&s, 1, &lexem), 0);  // no payload
  EXPECT_EQ(lexem, -1);
  ASSERT_EQ(own.CreateEmpty(), 0);
  IMQClassifierSection uc(A(), update.handle, kImqSectionClassifier, 3);
  IMQ12Section u12(A(), update.handle, kImqSection12, 3, nullptr);
  LogCapture log;
  uc.Load(0);
  u12.Load(0);
  EXPECT_EQ(classifier.Compile(&uc), 0);
  EXPECT_EQ(own.Compile(&u12), 0);
  EXPECT_EQ(classifier.Classify(&s, 1, &lexem), 0);
  EXPECT_EQ(lexem, 1);
  // Three records {length, bytes}: 0x01 is lexem 1, the pair 0x86 0x86 is in no lexem and becomes
  // -1, and 0x03 is lexem 2. The result (1, -1, 2) equals the stored sequence, in which the
  // unknown has a place of its own.
  const Bytes query = {1, 0, 0, 0, 0x01, 2, 0, 0, 0, 0x86, 0x86, 1, 0, 0, 0, 0x03};
  int32_t id = 0;
  EXPECT_TRUE(Hit(&own, query, 12, &id));
  EXPECT_EQ(id, 1);
  // A record past the end of the signature.
  const Bytes cut = {1, 0, 0, 0, 0x01, 9, 0, 0, 0, 0x03};
  IMQSignatureItem item{const_cast<uint8_t*>(cut.data()), cut.size(), 12, 0};
  bool found = true;
  EXPECT_EQ(own.Search(&item, &found, nullptr, true), kImqMissing);
  EXPECT_FALSE(found);
  // Without a classifier every lexem is unknown.
  IMQ12Section alone(A(), target.handle, kImqSection12, 1, nullptr);
  ASSERT_EQ(alone.Load(1), 0);
  // All three records become -1 here, and (-1, -1, -1) is too far from the stored (1, -1, 2).
  EXPECT_FALSE(Hit(&alone, query, 12));
  // The classifier section never answers a search.
  EXPECT_FALSE(Hit(&classifier, Bytes{0x01}, 12));
}

TEST(ImqTrieSections, KeptSamplesRefuseAnExistingCopy) {
  Storage target("tk.fs"), u("uk.fs");
  u.Put(kImqSection10, Section(0, HexSamples({"abcdef"})));
  // Takes the id under which the update's samples are to be kept, so that the copy fails.
  target.Put(0x5B0022, Bytes{1});
  BasePtr base = Open(target, 3);
  ASSERT_EQ(base->Load(1, 1), 0);
  BasePtr update = Open(u, 3);
  ASSERT_EQ(update->Load(0, 0), 0);
  IMQBase* one[] = {update.get()};
  // The last argument, 1, asks for the samples to be kept next to the compiled section. The copy
  // comes after the compile and isn't undone on failure: an error here leaves the base already
  // updated, unlike the refusal of duplicate sections.
  EXPECT_EQ(base->CompileUpdates(one, 1, 1), kImqStorageSection);
  EXPECT_GT(target.Get(kImqSection10).size(), 24u + 28u);  // compiled before the copy failed
  target.Put(0x5B0022, Bytes{});
  fstorage_remove_section(target.handle, 0x5B0022);
  EXPECT_EQ(base->CompileUpdates(one, 1, 1), 0);
  // The copy is the update's whole section, header included.
  EXPECT_EQ(target.Get(0x5B0022), u.Get(kImqSection10));
}

TEST(ImqClassifier, LearnsOnceAndFindsNearStrings) {
  IMQTrieTree<OSR::segment_info> lexems(A(), kImqSectionClassifier, false);
  OSRBuildTrieTreeClassifier classifier(&lexems);
  OSR::SegmentListArray lists;
  ASSERT_EQ(valFromString(A(), "SA90SC;EC", &lists), 0);
  int32_t id = 0;
  // The return value says whether the list was new, and the id is set either way: a list already
  // known gives false and its old id. An empty list gives false and -1.
  EXPECT_TRUE(classifier.LearnSegments(lists[0], &id));
  EXPECT_EQ(id, 1);
  EXPECT_FALSE(classifier.LearnSegments(lists[0], &id));
  EXPECT_EQ(id, 1);
  EXPECT_TRUE(classifier.LearnSegments(lists[1], &id));
  EXPECT_EQ(id, 2);
  OSR::SegmentList empty;
  EXPECT_FALSE(classifier.LearnSegments(empty, &id));
  EXPECT_EQ(id, -1);

  // 200 segments at 1 %: within 2 edits, lengths 198 to 202.
  std::vector<std::string> tokens;
  for (int i = 0; i < 200; ++i) tokens.push_back(i % 3 == 0 ? "S" : i % 3 == 1 ? "C" : "A45");
  auto join = [](const std::vector<std::string>& t) {
    std::string out;
    for (const auto& x : t) out += x;
    return out;
  };
  IMQTrieTree<OSR::segment_info> big(A(), kImqSectionClassifier, false);
  big.DistancePercent = big.LengthPercent = 1;
  OSRBuildTrieTreeClassifier learner(&big);
  OSR::SegmentListArray stored;
  ASSERT_EQ(valFromString(A(), join(tokens).c_str(), &stored), 0);
  ASSERT_TRUE(learner.LearnSegments(stored[0], &id));
  // Replaces the tokens at 1, 51 and 101 and adds others at the end. "E" isn't among the original
  // tokens, so every replacement is a real edit, and edited(3, 0) is three edits away where two
  // are allowed.
  auto edited = [&](int substitutions, int added) {
    std::vector<std::string> t = tokens;
    for (int i = 0; i < substitutions; ++i) t[static_cast<size_t>(50 * i + 1)] = "E";
    for (int i = 0; i < added; ++i) t.push_back("E");
    return join(t);
  };
  struct Case {
    std::string text;
    bool found;
  };
  const Case cases[] = {{edited(2, 0), true}, {edited(3, 0), false}, {edited(0, 2), true}, {edited(0, 3), false}};
  for (const Case& c : cases) {
    OSR::SegmentListArray q;
    ASSERT_EQ(valFromString(A(), c.text.c_str(), &q), 0);
    // The long list was the first one learned, so a match has id 1. Three added tokens give 203,
    // outside the lengths as well as the edits.
    EXPECT_EQ(learner.ClassifySegments(q[0]) == 1, c.found) << c.text.size();
  }
}

// Outlines of drawn shapes: a square and a disc learn two lexems, are found again in list
// order, and an analysis that runs out of memory throws 3.
TEST(ImqClassifier, OutlinesLearnAndClassifyThroughTheirSegments) {
  std::unique_ptr<OSR::ImageFileGray> raster(
      testing::Canvas(120, 60, 255).Rect(10, 10, 30, 30, 0).Disc(85, 30, 18, 0).Raster());
  OSR::RasterAnalyzer analyzer(nullptr);
  ASSERT_EQ(analyzer.AnalyzeRaster(raster.get()), 0);
  const OSR::OutlineList& outlines = analyzer.all_outlines();
  ASSERT_GE(outlines.size(), 2u);

  IMQTrieTree<OSR::segment_info> lexems(A(), kImqSectionClassifier, false);
  OSRBuildTrieTreeClassifier classifier(&lexems, A());
  // Starts with a stray element to show that ClassifyContours replaces the vector's content and
  // doesn't append. With no lexems yet, each outline gets -1.
  std::vector<int32_t> ids{7};
  EXPECT_EQ(classifier.ClassifyContours(outlines, &ids), outlines.size());
  EXPECT_EQ(ids, std::vector<int32_t>(outlines.size(), -1));

  std::vector<int32_t> learned;
  for (const OSR::OutlineHolder* holder : outlines) {
    int32_t id = 0;
    // The return value is ignored on purpose: an outline like one seen before isn't new, but its
    // id is still valid and above zero.
    classifier.LearnContour(*holder->object, &id);
    EXPECT_GT(id, 0);
    learned.push_back(id);
  }
  EXPECT_NE(learned.front(), learned.back());  // a square and a disc
  int32_t again = 0;
  EXPECT_FALSE(classifier.LearnContour(*outlines[0]->object, &again));
  EXPECT_EQ(again, learned[0]);
  EXPECT_EQ(classifier.ClassifyContour(*outlines[1]->object), learned[1]);
  EXPECT_EQ(classifier.ClassifyContours(outlines, &ids), outlines.size());
  EXPECT_EQ(ids, learned);
  const int32_t first = learned[0];

  bool threw = false;
  // Lets the first allocation fail, then the second and so on, with a new allocator for each round
  // so that the count starts over. A round either throws code 3 or must give the right lexem; a
  // wrong answer without an exception isn't accepted. At least one round has to throw.
  for (uint64_t n = 1; n < 40 && !threw; ++n) {
    FailingAllocator failing;
    failing.FailNth(n);
    OSRBuildTrieTreeClassifier starved(&lexems, failing);
    try {
      EXPECT_EQ(starved.ClassifyContour(*outlines[0]->object), first) << n;
    } catch (const ZAQErrorException& e) {
      EXPECT_EQ(e.code(), 3) << n;
      threw = true;
    }
  }
  EXPECT_TRUE(threw);
}


// Type-13 signature bytes: records {u32 n; n lexem bytes; i32 x; i32 y}.
struct Outline13 {
  Bytes lexems;
  int32_t x, y;
};
// Writes the integers little-endian. Coordinates go through uint32_t, so negative ones keep their
// two's complement bits. One outline with one lexem byte takes 4 + 1 + 4 + 4 = 13 bytes.
Bytes Signature13(const std::vector<Outline13>& outlines) {
  Bytes out;
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (const Outline13& o : outlines) {
    put(static_cast<uint32_t>(o.lexems.size()));
    out.insert(out.end(), o.lexems.begin(), o.lexems.end());
    put(static_cast<uint32_t>(o.x));
    put(static_cast<uint32_t>(o.y));
  }
  return out;
}

// Update records of sequences of {x, y, lexem id}.
Bytes Sequences13(const std::vector<std::vector<std::array<int32_t, 3>>>& sequences) {
  Bytes out;
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (const auto& s : sequences) {
    put(static_cast<uint32_t>(s.size()));
    for (const auto& shape : s) {
      for (int32_t v : shape) put(static_cast<uint32_t>(v));
    }
  }
  return out;
}

// {id, completions} pairs of a hit, or nothing.
std::vector<std::pair<int32_t, int32_t>> Hits13(IMQAbstractSection* section, const Bytes& query, int* code = nullptr) {
  IMQSignatureItem item{const_cast<uint8_t*>(query.data()), query.size(), 13, 4};
  IMQSignatureItem result{};
  bool found = false;
  const int searched = section->Search(&item, &found, &result, true);
  if (code != nullptr) *code = searched;
  else EXPECT_EQ(searched, 0);
  std::vector<std::pair<int32_t, int32_t>> out;
  if (!found) return out;
  EXPECT_EQ(result.type, 13u);
  EXPECT_EQ(result.frame, 4u);
  for (uint64_t at = 0; at + 8 <= result.size; at += 8) {
    int32_t pair[2];
    std::memcpy(pair, result.data + at, 8);
    out.emplace_back(pair[0], pair[1]);
  }
  ZAQFree(A(), result.data);
  return out;
}

TEST(ImqAutomatonSection, CompiledFromUpdatesAndSearchedThroughTheClassifier) {
  Storage target("t13.fs"), update("u13.fs");
  // Lexems S (id 1) and C (id 2); one triangle C(30, 40), S(50, 10), S(10, 10) in term order.
  update.Put(kImqSectionClassifier, Section(0, {1, 0, 0, 0, 0x01, 1, 0, 0, 0, 0x03}));
  update.Put(kImqSection13, Section(0, Sequences13({{{30, 40, 2}, {50, 10, 1}, {10, 10, 1}}})));
  IMQClassifierSection classifier(A(), target.handle, kImqSectionClassifier, 3);
  IMQ13Section own(A(), target.handle, kImqSection13, 3, &classifier);
  ASSERT_EQ(classifier.CreateEmpty(), 0);
  ASSERT_EQ(own.CreateEmpty(), 0);
  EXPECT_TRUE(Hits13(&own, Signature13({{{0x01}, 1, 1}})).empty());  // no payload
  IMQClassifierSection uc(A(), update.handle, kImqSectionClassifier, 3);
  IMQ13Section u13(A(), update.handle, kImqSection13, 3, nullptr);
  uc.Load(0);
  u13.Load(0);
  EXPECT_EQ(classifier.Compile(&uc), 0);
  EXPECT_EQ(own.Compile(&u13), 0);
  // Applied after Compile. The default configuration gives the machine a tolerance of 5 percent,
  // which the shifted query below relies on.
  IMQConfig config;
  SetConfigDefaults(&config);
  own.SetConfig(&config);
  EXPECT_EQ(own.machine().TolerancePercent, 5);

  using Hits = std::vector<std::pair<int32_t, int32_t>>;
  // Any order, an unknown lexem string (E) dropped, the whole shifted by a few pixels and
  // one point by one more.
  EXPECT_EQ(Hits13(&own, Signature13({{{0x01}, 10, 10}, {{0x02}, 90, 90}, {{0x03}, 30, 40}, {{0x01}, 50, 10}})),
            (Hits{{1, 1}}));
  // The two S outlines move by (3, 2) and C by (3, 3). Common movement doesn't count, as shapes
  // are compared by the edges between them: the edge from S to C changes from (20, 30) to (20,
  // 31), within tolerance.
  EXPECT_EQ(Hits13(&own, Signature13({{{0x01}, 13, 12}, {{0x03}, 33, 43}, {{0x01}, 53, 12}})), (Hits{{1, 1}}));
  // Here C lies 40 lower, so that edge becomes (20, 70) and nothing matches, although the lexems
  // are the same.
  EXPECT_TRUE(Hits13(&own, Signature13({{{0x01}, 10, 10}, {{0x03}, 30, 80}, {{0x01}, 50, 10}})).empty());
  EXPECT_TRUE(Hits13(&own, Bytes{}).empty());
  int code = 0;
  Bytes cut = Signature13({{{0x01}, 10, 10}});
  // Leaves 12 of the 13 bytes, so the last coordinate is incomplete and the whole signature is
  // refused.
  cut.pop_back();
  EXPECT_TRUE(Hits13(&own, cut, &code).empty());
  EXPECT_EQ(code, kImqMissing);

  // Field 39 sets the tolerance: at 0 the edges must be exact.
  config.field(kImq13Tolerance) = 0;
  // The new tolerance applies to the automaton already compiled. The query that matched above now
  // fails on that one pixel.
  own.SetConfig(&config);
  EXPECT_TRUE(Hits13(&own, Signature13({{{0x01}, 13, 12}, {{0x03}, 33, 43}, {{0x01}, 53, 12}})).empty());

  // A count past the update's end changes nothing.
  const Bytes before = target.Get(kImqSection13);
  // A good sequence is followed by a count of 5 with two bytes behind it. The good one isn't taken
  // alone: the update is refused as a whole.
  update.Put(kImqSection13, Section(0, Concat({Sequences13({{{1, 1, 1}}}), {5, 0, 0, 0, 1, 1}})));
  u13.Load(0);
  EXPECT_EQ(own.Compile(&u13), -9);
  EXPECT_EQ(target.Get(kImqSection13), before);
  IMQ10Section wrong(A(), update.handle, kImqSection10, 3);
  EXPECT_EQ(own.Compile(&wrong), kImqMissing);
}

// A search that reaches one of the machine's bounds says so, with what it found until then.
TEST(ImqAutomatonSection, ASearchPastItsBoundSaysItWasCut) {
  Storage target("b13.fs"), update("v13.fs");
  update.Put(kImqSectionClassifier, Section(0, {1, 0, 0, 0, 0x01}));
  // 80 runs of 30 like outlines, one row each.
  std::vector<std::vector<std::array<int32_t, 3>>> runs;
  // Runs differ only in their row, and position doesn't count, so all 80 have the same edges. That
  // makes them match together and multiplies the work of a search.
  for (int s = 0; s < 80; ++s) {
    runs.emplace_back();
    for (int i = 0; i < 30; ++i) runs.back().push_back({10 * (i + 1), 10 * (s + 1), 1});
  }
  update.Put(kImqSection13, Section(0, Sequences13(runs)));
  IMQClassifierSection classifier(A(), target.handle, kImqSectionClassifier, 3);
  IMQ13Section own(A(), target.handle, kImqSection13, 3, &classifier);
  ASSERT_EQ(classifier.CreateEmpty(), 0);
  ASSERT_EQ(own.CreateEmpty(), 0);
  IMQClassifierSection uc(A(), update.handle, kImqSectionClassifier, 3);
  IMQ13Section u13(A(), update.handle, kImqSection13, 3, nullptr);
  uc.Load(0);
  u13.Load(0);
  ASSERT_EQ(classifier.Compile(&uc), 0);
  ASSERT_EQ(own.Compile(&u13), 0);

  std::vector<Outline13> row, grid;
  for (int i = 0; i < 30; ++i) row.push_back({{0x01}, 10 * (i + 1), 10});
  // A grid of 1600 outlines with one lexem and the spacing of the runs. A run of 30 fits at 11
  // starts in each of the 40 rows, 440 places, and each of the 80 runs fits at all of them, which
  // takes the search to its bound.
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x) grid.push_back({{0x01}, 10 * (x + 1), 10 * (y + 1)});
  }
  int code = -100;
  EXPECT_FALSE(Hits13(&own, Signature13(row), &code).empty());
  // A single row stays inside the bound, so kImqSearchCut below comes from the size of the query
  // and not from the automaton.
  EXPECT_EQ(code, 0);
  Hits13(&own, Signature13(grid), &code);
  EXPECT_EQ(code, kImqSearchCut);
}

TEST(ImqAutomatonSection, DamagedAutomataAreRefused) {
  Storage s("d13.fs");
  Bytes tree(24, 0);
  // After 24 zero bytes come 0, 1 and 1000 as 64-bit little-endian values, 48 bytes in all, so a
  // child at 1000 is far outside. Section() gives the payload a valid header, which leaves the
  // refusal to the check of the automaton itself.
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{1000}}) {
    for (int i = 0; i < 8; ++i) tree.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  s.Put(kImqSection13, Section(0, tree));  // its only child lies outside the section
  LogCapture log(ZAQ_LOG_FLOOD);
  IMQ13Section section(A(), s.handle, kImqSection13, 1, nullptr);
  EXPECT_EQ(section.Load(1), kImqUnavailable);
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const CapturedLine& l) { return l.text == u"Can't open IMQ13 machine"; }));
  EXPECT_TRUE(Hits13(&section, Signature13({{{0x01}, 1, 1}})).empty());
  // In a base the section answers, and finds nothing.
  BasePtr base = Open(s, 1);
  // This differs from a damaged MD5 section, which GetSection no longer finds: the type-13 section
  // stays in the base and its searches return 0 with no hits.
  ASSERT_EQ(base->Load(0, 1), 0);
  IMQAbstractSection* found = nullptr;
  ASSERT_EQ(base->GetSection(kImqSection13, &found), 0);
  EXPECT_TRUE(Hits13(found, Signature13({{{0x01}, 1, 1}})).empty());
}

// Drops the header so that tests can compare records alone. A compiler with nothing to write
// reports a size under 24 and gives an empty payload.
Bytes CompilerPayload(IMQCompiler* compiler) {
  const int64_t size = compiler->SerializedSize();
  if (size < 24) return {};
  Bytes out(static_cast<size_t>(size));
  EXPECT_EQ(compiler->Serialize(out.data()), size);
  return Bytes(out.begin() + 24, out.end());
}

TEST(ImqCompiler, AutomatonTextsToUpdateRecords) {
  LogCapture log(ZAQ_LOG_FLOOD);
  IMQCompiler* c12 = CreateCompilerForType(A(), 12, nullptr);
  // The second compiler borrows the first one's classifier, so both number lexems in one sequence.
  // It must be destroyed before its lender, as is done further down.
  IMQCompiler* c13 = CreateCompilerForType(A(), 13, c12->GetClassifier());
  ASSERT_NE(c13, nullptr);
  EXPECT_EQ(c13->GetClassifier(), c12->GetClassifier());
  EXPECT_FALSE(c13->IsValid());
  auto* lexems = static_cast<IMQTrieTree<OSR::segment_info>*>(c12->GetClassifier());
  EXPECT_EQ(c12->InsertInformation("EC;A90"), 1);  // EC is lexem 1, A90 lexem 2
  // Terms in term order (descending lexem id): SA90S is new (3).
  EXPECT_EQ(c13->InsertInformation("[SA90S,10,20][EC,5,6]"), 0);
  EXPECT_EQ(CompilerPayload(c13), Sequences13({{{10, 20, 3}, {5, 6, 1}}}));
  Bytes lexems_before;
  ASSERT_EQ(WriteLexems(*lexems, &lexems_before), 0);

  // Refused texts leave the classifier and the automaton as they were.
  for (const char* text : {"[SA90S,10]", "[SA90S,10,20][C,7]", "[,1,2]", "[ES,1,2][;S,3,4]", "[A12345,1,2]", "[;S,3,4]"}) {
    // Entries are checked before anything is learned for good. "[ES,1,2][;S,3,4]" shows why: ES
    // would be a new lexem, but the second entry has an empty first list, so ES must not stay
    // behind in the classifier.
    EXPECT_EQ(c13->InsertInformation(text), -1) << text;
    EXPECT_EQ(CompilerPayload(c13), Sequences13({{{10, 20, 3}, {5, 6, 1}}})) << text;
    Bytes now;
    ASSERT_EQ(WriteLexems(*lexems, &now), 0);
    EXPECT_EQ(now, lexems_before) << text;
  }
  EXPECT_EQ(c13->Insert(nullptr), -1);
  // No "[": an empty signature with the next id; a list shared with type 12 keeps its id;
  // only an entry's first list counts, and the closing bracket is optional.
  EXPECT_EQ(c13->InsertInformation("no entries"), 0);
  EXPECT_EQ(c13->InsertInformation("x[A90;S,7,8][EC,9,10"), 0);
  // The text without entries takes id 2 as an empty record, so later signatures keep their
  // numbers. In the third, A90 keeps lexem id 2 from the type-12 text, and the S after the
  // semicolon adds no term.
  EXPECT_EQ(CompilerPayload(c13),
            Sequences13({{{10, 20, 3}, {5, 6, 1}}, {}, {{7, 8, 2}, {9, 10, 1}}}));
  EXPECT_EQ(c13->FindSignature("[EC,5,6]"), -1);

  // Saved into an update: the borrowed classifier is the type-12 compiler's to save.
  Storage update("c13.fs");
  // Only the sequences are written here. Their lexem ids mean nothing without the classifier, so
  // the type-12 compiler has to be saved into the same update as well.
  EXPECT_EQ(c13->SaveToStorage(update.handle), 0);
  EXPECT_FALSE(update.Get(kImqSection13).empty());
  EXPECT_TRUE(update.Get(kImqSectionClassifier).empty());
  EXPECT_EQ(c12->SaveToStorage(update.handle), 0);
  EXPECT_FALSE(update.Get(kImqSectionClassifier).empty());
  DestroyCompiler(c13);
  DestroyCompiler(c12);

  IMQCompiler* alone = CreateCompilerForType(A(), 13, nullptr);
  // Without a lender the compiler makes its own classifier, where S becomes lexem 1, and then
  // saves it too: one record of length 1 with the byte 0x01.
  EXPECT_EQ(alone->InsertInformation("[S,1,1]"), 0);
  Storage own("c13own.fs");
  EXPECT_EQ(alone->SaveToStorage(own.handle), 0);
  EXPECT_EQ(own.Get(kImqSectionClassifier), Section(0, {1, 0, 0, 0, 0x01}));
  DestroyCompiler(alone);
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const CapturedLine& l) {
    return l.text == u"IMQ13Compiler. Wrong signature text. Error code:16";
  }));
}

}  // namespace
}  // namespace imq
