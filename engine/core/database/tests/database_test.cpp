#include "engine/core/database/database.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/database/rule_database_writer.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/log_capture.h"
#include "foundation/tests/temp_dir.h"
#include "host/loader/loader_context.h"
#include "fake_image_library.h"

namespace {

using database::Database;
using database::RuleDatabaseSource;
using database::WriteRuleDatabase;

using database_test::ImageCalls;
using database_test::MakeFakeImageLibrary;

constexpr const char* kConfigChunk = R"(
OptionsDefault = {
  { id = 1, key = "spam_rate", default = 50, min = 0, max = 100, default_str = "fifty" },
  "not an option",
  { id = "2", key = 17, default = "7", min = -3.9, max = 1e12 },
  42,
}
RBLS = {
  { list_type = 1, { zone = "bl.example.org", weight = 10 }, { zone = "dnsbl.example.net", weight = "4" } },
  { list_type = 2, { zone = "uri.example.org", weight = 2.9 }, "junk", { weight = 5 } },
  "not a group",
  { list_type = 3, { zone = "both.example.com", weight = -2.9 } },
  { list_type = 4, { zone = "other.example.com", weight = 1 } },
}
)";

constexpr const char* kTimestampText = "ZAQ rule database 5.8.4.0 compiled on 03.04.19 05:06:07 stamp 1554267967";

// A test directory, a loader context with or without the fake image library, and a database
// on it.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeContext(true); }

  void MakeContext(bool with_image_library) {
    database_.reset();
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), {}));
    ASSERT_TRUE(context_);
    if (with_image_library) {
      ASSERT_TRUE(RegisterInterfaceObject(context_.get(), kLibraryIdImq, kInterfaceIdImq,
                                          MakeFakeImageLibrary, &calls_));
    }
    database_ = std::make_unique<Database>(context_.get(), ZAQDefaultAllocator());
  }

  static RuleDatabaseSource Source() {
    RuleDatabaseSource source;
    source.chunks = {{"config.lua", kConfigChunk}, {"second.lua", "second = true\n"}};
    source.rules_section = "rules = {}\n";
    source.info_text = kTimestampText;
    return source;
  }

  std::u16string Write(const RuleDatabaseSource& source, const std::string& name = "base.fs") {
    std::string error;
    EXPECT_EQ(0u, WriteRuleDatabase(dir_.File(name), source, &error)) << error;
    return ZAQToUtf16(dir_.File(name));
  }

  uint32_t OpenWritten(const RuleDatabaseSource& source) {
    return database_->OpenFile(Write(source).c_str());
  }

  TempDir dir_;
  ImageCalls calls_;
  host::LoaderContextOwner context_;
  std::unique_ptr<Database> database_;
};

std::string SectionBytes(fstorage* storage, uint32_t id) {
  fstorage_section* section = fstorage_get_section(storage, id);
  if (section == nullptr) return {};
  const uint8_t* data = fstorage_section_data(section);
  return std::string(reinterpret_cast<const char*>(data), fstorage_section_size(section));
}

TEST_F(DatabaseTest, OpensAWrittenBaseWithItsChunksInOrderAndTheRulesLast) {
  ASSERT_EQ(0u, OpenWritten(Source()));
  fstorage* storage = database_->GetStorage();
  ASSERT_NE(nullptr, storage);
  EXPECT_EQ(std::string("\x01\0\0\0\x02\0\0\0", 8),
            SectionBytes(storage, database::kLuaChunkIndexSectionId));

  size_t count = 0;
  const LuaChunk* chunks = database_->GetRuleChunks(&count);
  ASSERT_EQ(3u, count);
  const uint32_t ids[] = {database::kFirstLuaChunkSectionId, database::kFirstLuaChunkSectionId + 1,
                          database::kRulesChunkSectionId};
  for (size_t i = 0; i < count; ++i) {
    fstorage_section* section = fstorage_get_section(storage, ids[i]);
    ASSERT_NE(nullptr, section);
    EXPECT_EQ(fstorage_section_data(section), chunks[i].data) << i;  // a view, not a copy
    EXPECT_EQ(fstorage_section_size(section), chunks[i].size) << i;
    EXPECT_EQ(0, std::memcmp(chunks[i].data, LUA_SIGNATURE, 4)) << i;
  }

  EXPECT_EQ(1, calls_.created);
  EXPECT_EQ(1, calls_.access);
  EXPECT_EQ(storage, calls_.storage);
  EXPECT_EQ(0, calls_.load_create_missing);
  EXPECT_EQ(1, calls_.load_keep_loaded);
  EXPECT_EQ(database_->GetIMQBase(), database_->GetIMQBase());
  EXPECT_NE(nullptr, database_->GetIMQBase());

  EXPECT_EQ(0u, database_->Close());
  EXPECT_EQ(1, calls_.destroyed);
  EXPECT_EQ(nullptr, database_->GetIMQBase());
  EXPECT_EQ(nullptr, database_->GetStorage());
  database_->GetRuleChunks(&count);
  EXPECT_EQ(0u, count);
  EXPECT_EQ(0u, database_->Close());  // the second does nothing
  EXPECT_EQ(1, calls_.destroyed);
}

TEST_F(DatabaseTest, ChunkListShapes) {
  // Index announcing three chunks with the third one missing.
  {
    RuleDatabaseSource source = Source();
    source.chunks.push_back({"third.lua", "third = true\n"});
    const std::u16string path = Write(source);
    fstorage* storage = fstorage_create(ZAQDefaultAllocator());
    ASSERT_EQ(0, fstorage_connect(storage, path.c_str(), 2, 0644, nullptr));
    ASSERT_EQ(0, fstorage_remove_section(storage, database::kFirstLuaChunkSectionId + 2));
    ASSERT_EQ(0, fstorage_close(storage));
    fstorage_destroy(storage);
    EXPECT_EQ(7u, database_->OpenFile(path.c_str()));
  }
  // Only the rules section: the one chunk, and it defines no options.
  {
    RuleDatabaseSource source = Source();
    source.chunks.clear();
    EXPECT_EQ(2u, OpenWritten(source));
    size_t count = 0;
    const LuaChunk* chunks = database_->GetRuleChunks(&count);
    ASSERT_EQ(1u, count);
    EXPECT_EQ(SectionBytes(database_->GetStorage(), database::kRulesChunkSectionId),
              std::string(static_cast<const char*>(chunks[0].data), chunks[0].size));
  }
  // Neither: opens with nothing to run and nothing to configure.
  {
    RuleDatabaseSource source = Source();
    source.chunks.clear();
    source.rules_section.reset();
    ASSERT_EQ(0u, OpenWritten(source));
    size_t count = 7;
    database_->GetRuleChunks(&count);
    EXPECT_EQ(0u, count);
    ZAQFilterOptions options{};
    EXPECT_EQ(2u, database_->GetFilterOptionsList(&options));
    uint32_t zones = 0;
    EXPECT_EQ(2u, database_->GetDNSBLCount(&zones));
    EXPECT_EQ(2u, database_->GetSURBLCount(&zones));
  }
  // Option tables that give no option do not open; an entry that fails while it is read
  // fails the load without leaking what was read of it.
  for (const char* config : {
           "OptionsDefault = {}",
           "OptionsDefault = 'text'",
           "OptionsDefault = { 1, 'two' }",
           "OptionsDefault = { setmetatable({ key = 'k' }, { __index = function(t, k)"
           " if k == 'id' then error('refused') end end }) }",
       }) {
    RuleDatabaseSource source = Source();
    source.chunks[0].second = config;
    EXPECT_EQ(2u, OpenWritten(source)) << config;
  }
}

TEST_F(DatabaseTest, OptionsCatalogueFromTheFirstChunk) {
  ASSERT_EQ(0u, OpenWritten(Source()));
  ZAQFilterOptions options{};
  ASSERT_EQ(0u, database_->GetFilterOptionsList(&options));
  ASSERT_EQ(2u, options.count);  // the two non-table entries are skipped
  const ZAQFilterOption& first = options.entries[0];
  EXPECT_EQ(1, first.id);
  EXPECT_STREQ("spam_rate", first.key);
  EXPECT_EQ(50, first.default_value);
  EXPECT_EQ(0, first.min);
  EXPECT_EQ(100, first.max);
  EXPECT_STREQ("fifty", first.default_str);
  const ZAQFilterOption& second = options.entries[1];
  EXPECT_EQ(2, second.id);          // numeric string
  EXPECT_STREQ("17", second.key);   // a number reads as text
  EXPECT_EQ(7, second.default_value);
  EXPECT_EQ(-3, second.min);        // toward zero
  EXPECT_EQ(INT32_MAX, second.max);  // clamped, not undefined
  EXPECT_STREQ("", second.default_str);

  ZAQFilterOptions again{};
  ASSERT_EQ(0u, database_->GetFilterOptionsList(&again));
  EXPECT_EQ(options.entries, again.entries);  // read once, kept by the database
  EXPECT_EQ(1u, database_->GetFilterOptionsList(nullptr));
}

TEST_F(DatabaseTest, ConfigurationChunkErrorsAreIgnoredAndOnlyBaseAndTableAreOpen) {
  RuleDatabaseSource source = Source();
  source.chunks[0].second =
      "OptionsDefault = { { id = 3, key = type(table.insert) .. ',' .. type(string) .. ',' .. type(os) } }\n"
      "error('late failure')\n";
  ASSERT_EQ(0u, OpenWritten(source));
  ZAQFilterOptions options{};
  ASSERT_EQ(0u, database_->GetFilterOptionsList(&options));
  ASSERT_EQ(1u, options.count);
  EXPECT_STREQ("function,nil,nil", options.entries[0].key);
}

TEST_F(DatabaseTest, ZoneListsSplitByListType) {
  ASSERT_EQ(0u, OpenWritten(Source()));
  struct Zone {
    std::string zone;
    int32_t weight;
    bool operator==(const Zone&) const = default;
  };
  auto read = [&](bool dnsbl) {
    std::vector<Zone> zones;
    uint32_t count = 0;
    EXPECT_EQ(0u, dnsbl ? database_->GetDNSBLCount(&count) : database_->GetSURBLCount(&count));
    for (uint32_t i = 0; i < count; ++i) {
      const char* zone = nullptr;
      int32_t weight = 0;
      EXPECT_EQ(0u, dnsbl ? database_->GetDNSBL(i, &zone, &weight)
                          : database_->GetSURBL(i, &zone, &weight));
      zones.push_back({zone, weight});
    }
    const char* zone = nullptr;
    int32_t weight = 0;
    EXPECT_EQ(1u, dnsbl ? database_->GetDNSBL(count, &zone, &weight)
                        : database_->GetSURBL(count, &zone, &weight));
    return zones;
  };
  EXPECT_EQ((std::vector<Zone>{{"bl.example.org", 10}, {"dnsbl.example.net", 4}}), read(true));
  EXPECT_EQ((std::vector<Zone>{{"uri.example.org", 2}, {"both.example.com", -2}}), read(false));

  uint32_t count = 0;
  const char* zone = nullptr;
  int32_t weight = 0;
  EXPECT_EQ(1u, database_->GetDNSBLCount(nullptr));
  EXPECT_EQ(1u, database_->GetSURBL(0, nullptr, &weight));
  EXPECT_EQ(1u, database_->GetDNSBL(0, &zone, nullptr));
  EXPECT_EQ(0u, database_->GetSURBLCount(&count));
  EXPECT_EQ(2u, count);
}

TEST_F(DatabaseTest, ConcurrentFirstCallersSeeOneFill) {
  ASSERT_EQ(0u, OpenWritten(Source()));
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<uint32_t> counts(kThreads, 99);
  std::vector<const char*> first_zone(kThreads, nullptr);
  std::vector<std::string> stamps(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      database_->GetDNSBLCount(&counts[t]);
      int32_t weight = 0;
      database_->GetDNSBL(0, &first_zone[t], &weight);
      const char* stamp = database_->GetTimestamp();
      stamps[t] = stamp != nullptr ? stamp : "";
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(2u, counts[t]);
    EXPECT_EQ(first_zone[0], first_zone[t]);  // one list, filled once
    EXPECT_EQ("1554267967", stamps[t]);
  }
}

TEST_F(DatabaseTest, TimestampCompilerVersionAndTheRulesFacet) {
  RuleDatabaseSource source = Source();
  source.version = vqn::VersionInfoWithBuild(5, 8, 4, 1234);
  ASSERT_EQ(0u, OpenWritten(source));
  uint64_t stamp = 0;
  EXPECT_EQ(0u, database_->GetBaseTimestamp(&stamp));
  EXPECT_EQ(1554267967u, stamp);
  EXPECT_EQ(1u, database_->GetBaseTimestamp(nullptr));
  IDatabaseToLua* facet = database_->GetDatabaseToLua();
  EXPECT_STREQ("1554267967", facet->GetTimestamp());

  vqn::VersionInfoWithBuild version;
  EXPECT_EQ(0u, database_->GetCompilerVersion(&version));
  EXPECT_EQ(vqn::VersionInfoWithBuild(5, 8, 4, 1234), version);
  EXPECT_EQ(1u, database_->GetCompilerVersion(nullptr));

  source.write_version = false;
  ASSERT_EQ(0u, OpenWritten(source));
  EXPECT_EQ(1u, database_->GetCompilerVersion(&version));

  LogCapture log(ZAQ_LOG_ERROR);
  EXPECT_FALSE(facet->CheckReputation("192.0.2.1", 0));
  EXPECT_FALSE(facet->CheckReputation("192.0.2.1", 2));
  EXPECT_FALSE(facet->CheckReputation(nullptr, 1));
  std::vector<std::u16string> texts;
  for (const CapturedLine& line : log.lines()) texts.push_back(line.text);
  EXPECT_EQ((std::vector<std::u16string>{u"Database::CheckReputation: invalid type",
                                         u"Database::CheckReputation: invalid address"}),
            texts);
}

TEST_F(DatabaseTest, BaseWithoutReadableTimestamp) {
  {
    LogCapture log(ZAQ_LOG_ERROR);
    EXPECT_EQ(nullptr, database_->GetTimestamp());  // nothing open
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(u"Database::GetTimestamp error code 7", log.lines().back().text);
  }
  uint64_t stamp = 0;
  EXPECT_EQ(7u, database_->GetBaseTimestamp(&stamp));
  RuleDatabaseSource source = Source();
  source.info_text = "abc";
  EXPECT_EQ(2u, OpenWritten(source));
  source.info_text = "a b c d e f 1.2 03:04:05 g 100";
  EXPECT_EQ(2u, OpenWritten(source));
}

TEST_F(DatabaseTest, WithoutTheImageLibraryTheBaseDoesNotOpen) {
  MakeContext(false);
  EXPECT_EQ(25u, OpenWritten(Source()));
  EXPECT_EQ(nullptr, database_->GetIMQBase());
}

TEST_F(DatabaseTest, ImageBaseThatDoesNotLoad) {
  calls_.load_result = 1;
  EXPECT_EQ(3u, OpenWritten(Source()));
  database_.reset();  // the destructor closes: the half-made base is destroyed
  EXPECT_EQ(1, calls_.created);
  EXPECT_EQ(1, calls_.destroyed);
}

TEST_F(DatabaseTest, FilesThatAreNotRuleDatabases) {
  EXPECT_EQ(39u, database_->OpenFile(ZAQToUtf16(dir_.File("missing.fs")).c_str()));
  const std::string text = dir_.File("text.fs");
  FILE* file = std::fopen(text.c_str(), "wb");
  ASSERT_NE(nullptr, file);
  std::fputs("Subject: not a storage file, just some text long enough for a header\n", file);
  std::fclose(file);
  EXPECT_EQ(39u, database_->OpenFile(ZAQToUtf16(text).c_str()));
  EXPECT_EQ(1u, database_->OpenFile(nullptr));
  EXPECT_EQ(1u, database_->Open(nullptr));
}

TEST_F(DatabaseTest, OpenClonesACallersStorage) {
  const std::u16string path = Write(Source());
  fstorage* storage = fstorage_create(ZAQDefaultAllocator());
  ASSERT_EQ(0, fstorage_connect_shared(storage, path.c_str(), nullptr));
  ASSERT_EQ(0u, database_->Open(storage));
  EXPECT_NE(storage, database_->GetStorage());
  size_t count = 0;
  database_->GetRuleChunks(&count);
  EXPECT_EQ(3u, count);
  EXPECT_EQ(0u, database_->Close());
  fstorage_close(storage);
  fstorage_destroy(storage);
}

TEST_F(DatabaseTest, AnUnopenedBaseHasNoCountsAndItsLocalStoreNeedsAPlace) {
  uint64_t size = 5;
  EXPECT_EQ(nullptr, database_->GetIpAnalyzerData(&size));
  EXPECT_EQ(0u, size);
  EXPECT_EQ(7u, database_->OpenLocalDb(ZAQToUtf16(dir_.File("missing/local.fs")).c_str()));
  EXPECT_FALSE(database_->GetLocalDb()->IsOpen());
}

TEST(StorageErrorMapping, EveryStorageResultHasItsCode) {
  const std::pair<int, uint32_t> cases[] = {
      {0, 0},  {-1, 1}, {-2, 7}, {-3, 7}, {-4, 3},   {-5, 39},  {-6, 7},
      {-7, 39}, {-8, 4}, {-9, 5}, {-10, 7}, {-11, 7}, {-12, 255}, {5, 255},
  };
  for (const auto& [result, code] : cases) {
    EXPECT_EQ(code, database::FstorageErrorToZAQError(result)) << result;
  }
}

time_t LocalTime(int year, int month, int day, int hours, int minutes, int seconds) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hours;
  parts.tm_min = minutes;
  parts.tm_sec = seconds;
  parts.tm_isdst = -1;
  return std::mktime(&parts);
}

TEST(TimestampText, Parsing) {
  const uint64_t local = static_cast<uint64_t>(LocalTime(2018, 5, 17, 13, 14, 15));
  struct Case {
    const char* text;
    uint32_t code;
    uint64_t value;
    const char16_t* log;  // the error line expected, or null for none
  };
  const Case cases[] = {
      {"a b c d e f 17.05.18 13:14:15 x 1500000000", 0, 1500000000, nullptr},
      {"a b c d e f 17.05.18 13:14:15 x 2147483647", 0, 2147483647, nullptr},
      {"a  b\tc d e f 17.05.18 13:14:15 x 1500000000\n", 0, 1500000000, nullptr},
      {"a b c d e f 17.05.18 13:14:15 x 0", 0, local,
       u"Overflow error parsing timestamp from db string. String to parse: 0"},
      {"a b c d e f 17.05.18 13:14:15 x 2147483648", 0, local,
       u"Overflow error parsing timestamp from db string. String to parse: 2147483648"},
      {"a b c d e f 17.05.2018 13:14:15 x 0", 0, local,
       u"Overflow error parsing timestamp from db string. String to parse: 0"},
      {"a b c d e f 17.05.18 13:14:15", 0, local, nullptr},
      {"a b c d e f 17-05-18 13:14:15 x 1500000000", 2, 0,
       u"Error parsing date from db string. String to parse: 17-05-18"},
      {"a b c d e f 17.05.18 13.14.15 x 1500000000", 2, 0,
       u"Error parsing time from db string. String to parse: 13.14.15"},
      {"a b c", 2, 0, u"Error parsing date from db string. String to parse: "},
  };
  for (const Case& c : cases) {
    LogCapture log(ZAQ_LOG_ERROR);
    uint64_t value = 0;
    EXPECT_EQ(c.code, database::ParseTimestampText(c.text, std::strlen(c.text), &value)) << c.text;
    if (c.code == 0) {
      EXPECT_EQ(c.value, value) << c.text;
    }
    const std::vector<CapturedLine> lines = log.lines();
    if (c.log == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.text;
    } else {
      ASSERT_EQ(1u, lines.size()) << c.text;
      EXPECT_EQ(c.log, lines[0].text) << c.text;
    }
  }
  uint64_t value = 0;
  EXPECT_EQ(1u, database::ParseTimestampText(nullptr, 0, &value));
}

}  // namespace
