// What a rule database keeps besides its rules: the reputation lists of its sections, the
// embedded local message store, and the IP analyzer's counts in the service directory's
// "ipanalyzer.fs", shared by every process that opens a base there.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/checks/ipanalyzer/ip_analyzer.h"
#include "engine/core/database/database.h"
#include "engine/core/database/rule_database_writer.h"
#include "engine/lists/reputation_address_list.h"
#include "fake_image_library.h"
#include "foundation/codec/byte_order.h"
#include "foundation/files/simple_file.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/log_capture.h"
#include "foundation/tests/temp_dir.h"
#include "host/loader/loader_context.h"
#include "zaq/settings.h"

namespace {

using database::Database;
using database::RuleDatabaseSource;
using database_test::ImageCalls;
using database_test::MakeFakeImageLibrary;

constexpr const char* kConfigChunk = R"(
OptionsDefault = { { id = 1, key = "spam_rate", default = 50, min = 0, max = 100, default_str = "" } }
)";

std::string ListBytes(const std::vector<const char*>& entries) {
  lists::ReputationAddressList list;
  for (const char* entry : entries) EXPECT_TRUE(list.Add(entry)) << entry;
  std::string bytes(list.Finish(), '\0');
  list.Serialize(bytes.data(), bytes.size());
  return bytes;
}

// Counts keyed by address as the store holds them.
using Counts = std::map<uint32_t, uint32_t>;

uint32_t Key(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return IpAnalyzer::AddressKey(ZAQIPAddress{a, b, c, d, 0});
}

std::string CountBytes(const Counts& counts) {
  std::string bytes(4 + 8 * counts.size(), '\0');
  auto* p = reinterpret_cast<uint8_t*>(bytes.data());
  zaq::WriteLE32(p, static_cast<uint32_t>(counts.size()));
  p += 4;
  for (const auto& [key, count] : counts) {
    zaq::WriteLE32(p, key);
    zaq::WriteLE32(p + 4, count);
    p += 8;
  }
  return bytes;
}

// A storage file with the given sections, written as any storage file is.
void WriteStorage(const std::string& path, const std::map<uint32_t, std::string>& sections) {
  fstorage* storage = fstorage_create(ZAQDefaultAllocator());
  const uint32_t any = 0;
  ASSERT_EQ(0, fstorage_connect(storage, ZAQToUtf16(path).c_str(), 0x302, 0644, &any));
  for (const auto& [id, bytes] : sections) {
    fstorage_section* section = fstorage_section_create(storage, id);
    ASSERT_NE(nullptr, section);
    ASSERT_EQ(0, fstorage_section_set_data(section, bytes.data(), bytes.size()));
  }
  ASSERT_EQ(0, fstorage_close(storage));
  fstorage_destroy(storage);
}

// The sections of a storage file; "not a storage file" when it does not connect.
std::map<uint32_t, std::string> ReadStorage(const std::string& path, bool* connected = nullptr) {
  std::map<uint32_t, std::string> sections;
  fstorage* storage = fstorage_create(ZAQDefaultAllocator());
  const uint32_t any = 0;
  const bool ok = fstorage_connect_shared(storage, ZAQToUtf16(path).c_str(), &any) == 0 &&
                  fstorage_load_sections(storage) == 0;
  if (connected != nullptr) *connected = ok;
  for (uint64_t i = 0; ok && i < storage->sections.number; ++i) {
    fstorage_section* section = storage->sections.items[i];
    const uint8_t* data = fstorage_section_data(section);
    sections[section->id] =
        std::string(reinterpret_cast<const char*>(data), fstorage_section_size(section));
  }
  fstorage_close(storage);
  fstorage_destroy(storage);
  return sections;
}

Counts DecodeCounts(const std::string& bytes) {
  Counts counts;
  if (bytes.size() < 4) return counts;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint32_t n = zaq::ReadLE32(p);
  EXPECT_EQ(bytes.size(), 4 + 8 * uint64_t{n});
  for (uint32_t i = 0; i < n && 4 + 8 * (uint64_t{i} + 1) <= bytes.size(); ++i) {
    counts[zaq::ReadLE32(p + 4 + 8 * i)] = zaq::ReadLE32(p + 8 + 8 * i);
  }
  return counts;
}

class DatabaseStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    RuleDatabaseSource source = Source();
    ASSERT_EQ(0u, database::WriteRuleDatabase(base_, source, &error)) << error;
    MakeContext(true);
  }

  static RuleDatabaseSource Source() {
    RuleDatabaseSource source;
    source.chunks = {{"config.lua", kConfigChunk}};
    return source;
  }

  void MakeContext(bool with_service_directory) {
    context_.reset();
    host::LoaderContextSettings settings;
    if (with_service_directory) settings.service_directory = ZAQToUtf16(dir_.path());
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    ASSERT_TRUE(context_);
    ASSERT_TRUE(RegisterInterfaceObject(context_.get(), kLibraryIdImq, kInterfaceIdImq,
                                        MakeFakeImageLibrary, &calls_));
  }

  std::unique_ptr<Database> Open(const std::string& path, uint32_t expected = 0) {
    auto db = std::make_unique<Database>(context_.get(), ZAQDefaultAllocator());
    EXPECT_EQ(expected, db->OpenFile(ZAQToUtf16(path).c_str()));
    return db;
  }

  // A session's analyzer that saw each address its count of times.
  static void Queue(Database& db, const std::vector<std::pair<ZAQIPAddress, int>>& seen) {
    IpAnalyzer::IpAnalyzer analyzer(ZAQDefaultAllocator());
    for (const auto& [address, times] : seen) {
      for (int i = 0; i < times; ++i) ASSERT_EQ(0u, analyzer.AddNewIp(address));
    }
    ASSERT_EQ(0u, db.QueueIpAnalyzerData(&analyzer));
  }

  static Counts Merged(Database& db) {
    uint64_t size = 0;
    const void* data = db.GetIpAnalyzerData(&size);
    if (data == nullptr) return {};
    return DecodeCounts(std::string(static_cast<const char*>(data), size));
  }

  std::string Store() const { return dir_.File("ipanalyzer.fs"); }

  TempDir dir_;
  std::string base_ = dir_.File("base.fs");
  ImageCalls calls_;
  host::LoaderContextOwner context_;
};

TEST_F(DatabaseStoresTest, ReputationListsAnswerForAddressesAndPrefixes) {
  RuleDatabaseSource source = Source();
  source.sections = {
      {database::kWhiteReputationSectionId, ListBytes({"10.1.2.3", "192.168.0.0/16"})},
      {database::kBlackReputationSectionId, ListBytes({"10.1.2.4", "172.16.0.0/12"})},
  };
  std::string error;
  ASSERT_EQ(0u, database::WriteRuleDatabase(base_, source, &error)) << error;
  auto db = Open(base_);
  struct Case {
    const char* address;
    bool white;
    bool black;
  } cases[] = {
      {"10.1.2.3", true, false},     {"10.1.2.4", false, true},
      {"10.1.2.5", false, false},    {"192.168.7.9", true, false},
      {"192.169.0.1", false, false}, {"172.31.255.255", false, true},
      {"172.32.0.0", false, false},  {"172.16.5.0/24", false, true},
      {"192.168.0.0/8", true, false}, {"not an address", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.white, db->CheckReputation(c.address, 0)) << c.address;
    EXPECT_EQ(c.black, db->CheckReputation(c.address, 1)) << c.address;
  }
  LogCapture log(ZAQ_LOG_ERROR);
  EXPECT_FALSE(db->CheckReputation("10.1.2.3", 2));
  EXPECT_FALSE(db->CheckReputation(nullptr, 0));
  ASSERT_EQ(2u, log.lines().size());
  EXPECT_EQ(u"Database::CheckReputation: invalid type", log.lines()[0].text);
  EXPECT_EQ(u"Database::CheckReputation: invalid address", log.lines()[1].text);

  // A base without the sections lists nothing.
  ASSERT_EQ(0u, database::WriteRuleDatabase(base_, Source(), &error)) << error;
  db = Open(base_);
  EXPECT_FALSE(db->CheckReputation("10.1.2.3", 0));
  EXPECT_FALSE(db->CheckReputation("10.1.2.4", 1));
}

TEST_F(DatabaseStoresTest, MalformedReputationSectionsRefuseTheBase) {
  std::string one_announced(16, '\0');
  one_announced[0] = 1;
  struct Case {
    uint32_t id;
    std::string bytes;
    const char16_t* logged;
  } cases[] = {
      {database::kWhiteReputationSectionId, std::string(15, '\0'), u"Database::Open: invalid data size"},
      {database::kBlackReputationSectionId, one_announced, u"Database::Open: invalid data size"},
  };
  for (const Case& c : cases) {
    RuleDatabaseSource source = Source();
    source.sections = {{c.id, c.bytes}};
    std::string error;
    ASSERT_EQ(0u, database::WriteRuleDatabase(base_, source, &error)) << error;
    LogCapture log(ZAQ_LOG_ERROR);
    auto db = Open(base_, 7);
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const CapturedLine& l) { return l.text == c.logged; }))
        << c.bytes.size();
    EXPECT_FALSE(db->CheckReputation("0.0.0.0/0", 0));
  }
}

TEST_F(DatabaseStoresTest, TheLocalStoreIsWrittenBackAtCloseAndFoundAgain) {
  const std::u16string path = dir_.Wide("local.fs");
  zaq_engine::local_db::ShingleSetList sets;
  sets.push_back(zaq_engine::local_db::ShingleValues{3, 5, 8, 13, 21, 34, 55, 89});
  uint64_t id = 0;
  {
    auto db = Open(base_);
    EXPECT_EQ(1u, db->OpenLocalDb(nullptr));
    ASSERT_EQ(0u, db->OpenLocalDb(path.c_str()));
    zaq_engine::local_db::LocalDb* store = db->GetLocalDb();
    ASSERT_NE(nullptr, store);
    EXPECT_TRUE(store->IsOpen());
    ASSERT_EQ(0u, store->AddShingleSets(sets, &id));
    EXPECT_EQ(0u, db->Close());
    EXPECT_FALSE(store->IsOpen());
  }
  auto db = Open(base_);
  ASSERT_EQ(0u, db->OpenLocalDb(path.c_str()));
  uint64_t found = zaq_engine::local_db::kNoMime;
  ASSERT_EQ(0u, db->GetLocalDb()->Search(sets, &found));
  EXPECT_EQ(id, found);
  EXPECT_EQ(1u, db->GetLocalDb()->RecordCount());
}

TEST_F(DatabaseStoresTest, SessionCountsMergeIntoTheStoreAndComeBackAtTheNextOpen) {
  const ZAQIPAddress a{10, 0, 0, 7, 0}, b{10, 0, 0, 8, 0};
  {
    auto db = Open(base_);
    EXPECT_TRUE(Merged(*db).empty());
    Queue(*db, {{a, 5}, {b, 1}});
    Queue(*db, {{a, 9}});
    EXPECT_EQ(0u, db->Close());
    EXPECT_EQ(0u, db->Close());  // the second does nothing
  }
  EXPECT_EQ((Counts{{Key(10, 0, 0, 7), 9}, {Key(10, 0, 0, 8), 1}}),
            DecodeCounts(ReadStorage(Store())[database::kIpAnalyzerSectionId]));
  {
    auto db = Open(base_);
    EXPECT_EQ((Counts{{Key(10, 0, 0, 7), 9}, {Key(10, 0, 0, 8), 1}}), Merged(*db));
    Queue(*db, {{b, 4}});
  }
  EXPECT_EQ((Counts{{Key(10, 0, 0, 7), 9}, {Key(10, 0, 0, 8), 4}}),
            DecodeCounts(ReadStorage(Store())[database::kIpAnalyzerSectionId]));
}

TEST_F(DatabaseStoresTest, NoCountsAndNoSessionRemoveTheSection) {
  WriteStorage(Store(), {{database::kIpAnalyzerSectionId, ""}, {0x123, "other"}});
  Open(base_).reset();
  bool connected = false;
  const auto sections = ReadStorage(Store(), &connected);
  ASSERT_TRUE(connected);
  EXPECT_EQ(0u, sections.count(database::kIpAnalyzerSectionId));
  EXPECT_EQ("other", sections.at(0x123));
}

TEST_F(DatabaseStoresTest, WithoutAServiceDirectoryNothingIsKeptOrWritten) {
  MakeContext(false);
  LogCapture log(ZAQ_LOG_INFO);
  auto db = Open(base_);
  Queue(*db, {{ZAQIPAddress{1, 2, 3, 4, 0}, 3}});
  EXPECT_TRUE(Merged(*db).empty());
  EXPECT_EQ(0u, db->Close());
  EXPECT_EQ(std::vector<std::string>{"base.fs"}, dir_.Names());
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const CapturedLine& l) {
    return l.text.find(u"no service directory") != std::u16string::npos;
  }));
}

TEST_F(DatabaseStoresTest, ADamagedStoreIsNeverLoadedAndTheNextMergeReplacesIt) {
  std::string many(12, '\0');
  many[0] = static_cast<char>(0xE8);  // 1000 entries announced, one there
  many[1] = 0x03;
  struct Case {
    const char* name;
    std::vector<uint8_t> file;  // written as is when not empty
    std::string section;        // else the store's section
  } cases[] = {
      {"not a storage file", {'n', 'o', 't', ' ', 'a', ' ', 's', 't', 'o', 'r', 'e'}, ""},
      {"a storage header only", {'F', 'S', 'H', '1', 0, 0, 0, 28, 0, 0, 0, 0, 0, 0, 0, 9}, ""},
      {"a length not 4 + 8n", {}, CountBytes({{Key(9, 9, 9, 9), 3}}) + "xyz"},
      {"more entries announced than stored", {}, many},
      {"shorter than a count", {}, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.file.empty()) {
      TempDir::Write(Store(), c.file);
    } else {
      WriteStorage(Store(), {{database::kIpAnalyzerSectionId, c.section}});
    }
    LogCapture log(ZAQ_LOG_ERROR);
    auto db = Open(base_);
    EXPECT_TRUE(Merged(*db).empty());
    Queue(*db, {{ZAQIPAddress{10, 0, 0, 7, 0}, 2}});
    EXPECT_EQ(0u, db->Close());
    const std::u16string name = ZAQToUtf16(dir_.path()) + u"\\ipanalyzer.fs";
    const auto lines = log.lines();
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [&](const CapturedLine& l) {
                return l.text.find(name) != std::u16string::npos;
              }));
    bool connected = false;
    const auto sections = ReadStorage(Store(), &connected);
    ASSERT_TRUE(connected);
    EXPECT_EQ((Counts{{Key(10, 0, 0, 7), 2}}),
              DecodeCounts(sections.at(database::kIpAnalyzerSectionId)));
  }
}

TEST_F(DatabaseStoresTest, AStoreHeldByAnotherWriterIsWaitedForThenLeftAlone) {
  WriteStorage(Store(), {{database::kIpAnalyzerSectionId, CountBytes({{Key(1, 1, 1, 1), 4}})}});
  const auto before = TempDir::Read(Store());
  ASSERT_TRUE(SetLoaderSetting(context_.get(), ZAQ_SETTING_STORAGE_LOCK_WAIT, "300"));
  SimpleFile* holder = SimpleFile::Create(ZAQDefaultAllocator());
  ASSERT_EQ(0, holder->Open(ZAQToUtf16(Store()).c_str(), 0x402 | kZAQFileBinary, 0644));
  {
    auto db = Open(base_, 7);
    db.reset();
  }
  ZAQDelete(ZAQDefaultAllocator(), holder);
  EXPECT_EQ(before, TempDir::Read(Store()));
  // Free again: it opens with its counts.
  auto db = Open(base_);
  EXPECT_EQ((Counts{{Key(1, 1, 1, 1), 4}}), Merged(*db));
}

// Two processes merge into one store at the same moment: the lock makes one wait for the
// other, so both processes' counts are in the file afterwards.
TEST_F(DatabaseStoresTest, TwoProcessesClosingTogetherKeepEachOthersCounts) {
  Open(base_).reset();  // the store exists before the race
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    int ready[2], go[2];
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(go));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    const uint8_t who = child == 0 ? 2 : 1;
    auto db = Open(base_);
    Queue(*db, {{ZAQIPAddress{10, who, static_cast<uint8_t>(round), 1, 0}, 3 + who}});
    char byte = 'x';
    if (child == 0) {
      bool ok = ::write(ready[1], &byte, 1) == 1 && ::read(go[0], &byte, 1) == 1;
      ok = ok && db->Close() == 0;
      db.reset();
      ::_exit(ok ? 0 : 1);
    }
    ASSERT_EQ(1, ::read(ready[0], &byte, 1));
    ASSERT_EQ(1, ::write(go[1], &byte, 1));
    EXPECT_EQ(0u, db->Close());
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  }
  const Counts counts = DecodeCounts(ReadStorage(Store())[database::kIpAnalyzerSectionId]);
  Counts expected;
  for (int round = 0; round < kRounds; ++round) {
    expected[Key(10, 1, static_cast<uint8_t>(round), 1)] = 4;
    expected[Key(10, 2, static_cast<uint8_t>(round), 1)] = 5;
  }
  EXPECT_EQ(expected, counts);
}

}  // namespace
