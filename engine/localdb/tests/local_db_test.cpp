// The local message store over real messages (Python's e-mail test messages, SpamAssassin's
// samples) and near copies made from them, its file, its upkeep and several threads at once.
#include "engine/localdb/local_db.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "engine/checks/shingles/tests/message_fixture.h"
#include "foundation/files/simple_file.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/clock.h"
#include "foundation/storage/fstorage.h"
#include "foundation/tests/log_capture.h"
#include "foundation/tests/temp_dir.h"
#include "zaq/settings.h"

namespace {

using zaq_engine::local_db::kNoMime;
using zaq_engine::local_db::LocalDb;
using zaq_engine::local_db::ShingleSetList;
using zaq_engine::local_db::ShingleValues;
using shingles_test::ReadMessage;

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The sample messages: Python's, then SpamAssassin's.
std::vector<std::string> SampleNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(shingles_test::kPythonMessages)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("msg_", 0) == 0) names.push_back(entry.path().string());
  }
  std::sort(names.begin(), names.end());
  names.push_back(std::string(shingles_test::kSpamAssassin) + "sample-nonspam.txt");
  names.push_back(std::string(shingles_test::kSpamAssassin) + "sample-spam.txt");
  return names;
}

// A message's sets as sorted lists, sorted: equal for messages the store cannot tell apart.
std::vector<std::vector<uint32_t>> Canonical(const ShingleSetList& sets) {
  std::vector<std::vector<uint32_t>> out;
  for (const auto& s : sets) {
    out.emplace_back(s.begin(), s.end());
    std::sort(out.back().begin(), out.back().end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct FakeClock {
  uint64_t now = 1700000000ull * 1000000;
  bool fails = false;
  static bool Read(void* self, uint64_t* out) {
    auto* clock = static_cast<FakeClock*>(self);
    if (clock->fails) return false;
    *out = clock->now;
    return true;
  }
};

class LocalDbTest : public shingles_test::MessageFixture {
 protected:
  void SetUp() override {
    MessageFixture::SetUp();
    store_ = std::make_unique<LocalDb>(allocator_.record(), context_.get());
    store_->SetClock(&FakeClock::Read, &clock_);
  }
  void TearDown() override {
    store_.reset();
    MessageFixture::TearDown();
  }
  uint64_t Add(const std::string& message) {
    uint64_t id = 0;
    EXPECT_EQ(0u, store_->AddMime(Bytes(message), message.size(), &id));
    return id;
  }
  uint64_t Find(const std::string& message) {
    uint64_t id = 0;
    EXPECT_EQ(0u, store_->SearchMimeData(Bytes(message), message.size(), &id));
    return id;
  }
  ShingleSetList Sets(const std::string& message) {
    ShingleSetList sets{StdAllocator<ShingleValues>(allocator_.record())};
    EXPECT_EQ(0u, store_->BuildShingleSets(Bytes(message), message.size(), &sets));
    return sets;
  }
  // Section 0x700000 of a store file.
  static std::vector<uint8_t> Section(const std::u16string& path) {
    fstorage* storage = fstorage_create(nullptr);
    std::vector<uint8_t> out;
    if (fstorage_connect_shared(storage, path.c_str(), nullptr) == FSTORAGE_OK) {
      fstorage_section* section = fstorage_get_section(storage, zaq_engine::local_db::kLocalDbSectionId);
      if (section != nullptr) {
        const uint8_t* data = fstorage_section_data(section);
        out.assign(data, data + fstorage_section_size(section));
      }
    }
    fstorage_destroy(storage);
    return out;
  }

  // The sets of a made-up message: one set of 40 values, stored without parsing anything.
  ShingleSetList Synthetic(uint32_t seed) {
    ShingleValues v{StdAllocator<uint32_t>(allocator_.record())};
    uint32_t x = seed * 2654435761u + 1;
    for (int i = 0; i < 40; ++i) v.push_back(x = x * 1664525u + 1013904223u);
    ShingleSetList list{StdAllocator<ShingleValues>(allocator_.record())};
    list.push_back(std::move(v));
    return list;
  }
  std::unique_ptr<LocalDb> OpenStore(const std::u16string& path, uint32_t expected = 0) {
    auto store = std::make_unique<LocalDb>(allocator_.record(), context_.get());
    store->SetClock(&FakeClock::Read, &clock_);
    EXPECT_EQ(expected, store->Open(path.c_str()));
    return store;
  }
  uint64_t Found(LocalDb& store, uint32_t seed) {
    uint64_t id = 0;
    EXPECT_EQ(0u, store.Search(Synthetic(seed), &id));
    return id;
  }

  FakeClock clock_;
  std::unique_ptr<LocalDb> store_;
  TempDir dir_;
};

TEST_F(LocalDbTest, AStoreOfRealMessagesFindsEachByItsOwnIdentifier) {
  const std::u16string path = dir_.Wide("local.fs");
  ASSERT_EQ(0u, store_->Open(path.c_str()));
  EXPECT_TRUE(std::filesystem::exists(dir_.File("local.fs")));

  struct Sample {
    std::string message;
    uint64_t id;
    std::vector<std::vector<uint32_t>> sets;
  };
  std::vector<Sample> samples;
  for (const std::string& name : SampleNames()) {
    SCOPED_TRACE(name);
    Sample s{ReadMessage(name), 0, {}};
    s.sets = Canonical(Sets(s.message));
    s.id = Add(s.message);
    // A message without text has no set and is not stored.
    EXPECT_EQ(s.sets.empty(), s.id == kNoMime);
    samples.push_back(std::move(s));
  }
  ASSERT_GT(samples.size(), 40u);
  const size_t stored = static_cast<size_t>(std::count_if(samples.begin(), samples.end(),
                                                          [](const Sample& s) { return s.id != kNoMime; }));
  ASSERT_GT(stored, 30u);

  uint64_t expected_size = 12;
  for (auto& r : store_->Records()) expected_size += static_cast<uint64_t>(r.SerializedSize());
  const uint64_t last_id = store_->LastId();
  ASSERT_EQ(0u, store_->Close());
  const std::vector<uint8_t> section = Section(path);
  ASSERT_EQ(expected_size, section.size());
  uint64_t stored_last = 0;
  memcpy(&stored_last, section.data(), 8);
  EXPECT_EQ(last_id, stored_last);

  store_ = std::make_unique<LocalDb>(allocator_.record(), context_.get());
  ASSERT_EQ(0u, store_->Open(path.c_str()));
  for (const Sample& s : samples) {
    if (s.id == kNoMime) continue;
    // Messages with the same sets are one to the store: the first of them answers.
    uint64_t first = s.id;
    for (const Sample& other : samples) {
      if (other.id != kNoMime && other.sets == s.sets) {
        first = other.id;
        break;
      }
    }
    EXPECT_EQ(first, Find(s.message));
  }

  // Added twice: a new identifier, and the search still answers the first.
  const Sample& twice = samples.back();
  const uint64_t again = Add(twice.message);
  EXPECT_GT(again, last_id);
  EXPECT_EQ(twice.id, Find(twice.message));
  // A second Open of the same store does not duplicate its messages.
  const size_t records = store_->RecordCount();
  ASSERT_EQ(0u, store_->Open(path.c_str()));
  EXPECT_EQ(records, store_->RecordCount());
  EXPECT_EQ(again, store_->LastId());
  // An identifier that is not stored changes nothing.
  EXPECT_EQ(0u, store_->RemoveMime(again + 1000));
  EXPECT_EQ(records, store_->RecordCount());
  // Removing both copies of the message leaves nothing of it to find.
  EXPECT_EQ(0u, store_->RemoveMime(again));
  EXPECT_EQ(twice.id, Find(twice.message));
  EXPECT_EQ(0u, store_->RemoveMime(twice.id));
  EXPECT_EQ(kNoMime, Find(twice.message));
}

TEST_F(LocalDbTest, ANearCopyIsFoundAtThreshold90AndNotAt100) {
  const std::string original = ReadMessage(std::string(shingles_test::kSpamAssassin) + "sample-nonspam.txt");
  const uint64_t id = Add(original);
  ASSERT_NE(kNoMime, id);
  // Near copies made here: a changed line and a dropped paragraph of the body.
  const size_t body = original.find("\n\n");
  ASSERT_NE(std::string::npos, body);
  std::string changed = original;
  const size_t line = changed.find('\n', body + 2 + 200);
  changed.insert(line, " and something else entirely");
  std::string dropped = original;
  const size_t paragraph = dropped.find("\n\n", body + 2 + 300);
  const size_t paragraph_end = dropped.find("\n\n", paragraph + 2);
  ASSERT_NE(std::string::npos, paragraph_end);
  dropped.erase(paragraph, paragraph_end - paragraph);

  const struct {
    const char* why;
    const std::string* message;
    int32_t threshold;
    uint64_t found;
  } cases[] = {
      {"the message itself at 100", &original, 100, id},
      {"a changed line at 100", &changed, 100, kNoMime},
      {"a changed line at 90", &changed, 90, id},
      {"a dropped paragraph at 100", &dropped, 100, kNoMime},
      {"a dropped paragraph at 90", &dropped, 90, id},
      {"another message at 90", nullptr, 90, kNoMime},
  };
  const std::string other = ReadMessage(std::string(shingles_test::kSpamAssassin) + "sample-spam.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    store_->SetMatchThreshold(c.threshold);
    EXPECT_EQ(c.found, Find(c.message != nullptr ? *c.message : other));
  }
}

TEST_F(LocalDbTest, SimilarityOfSetsAtAThreshold) {
  // Sets of 100 values: up to 10 may be missing at 90; a record of 89 values fails the size test.
  auto Range = [&](uint32_t from, uint32_t to) {
    ShingleValues v{StdAllocator<uint32_t>(allocator_.record())};
    for (uint32_t i = from; i < to; ++i) v.push_back(i * 7919u);
    return v;
  };
  auto One = [&](ShingleValues v) {
    ShingleSetList list{StdAllocator<ShingleValues>(allocator_.record())};
    list.push_back(std::move(v));
    return list;
  };
  const struct {
    const char* why;
    uint32_t stored_from, stored_to;
    uint32_t query_from, query_to;
    int32_t threshold;
    bool found;
  } cases[] = {
      {"equal at 100", 0, 100, 0, 100, 100, true},
      {"one value missing at 100", 0, 99, 0, 100, 100, false},
      {"90 of 100 values at 90", 0, 90, 0, 100, 90, true},
      {"89 of 100 values fail the size test", 0, 89, 0, 100, 90, false},
      {"10 foreign values in 100 at 90", 10, 110, 0, 100, 90, true},
      {"11 foreign values in 100 at 90", 11, 111, 0, 100, 90, false},
      {"a larger record of 111 values at 90", 0, 111, 0, 100, 90, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    LocalDb store(allocator_.record(), context_.get());
    store.SetClock(&FakeClock::Read, &clock_);
    uint64_t id = 0;
    ASSERT_EQ(0u, store.AddShingleSets(One(Range(c.stored_from, c.stored_to)), &id));
    store.SetMatchThreshold(c.threshold);
    uint64_t found = 0;
    ASSERT_EQ(0u, store.Search(One(Range(c.query_from, c.query_to)), &found));
    EXPECT_EQ(c.found ? id : kNoMime, found);
  }
}

TEST_F(LocalDbTest, TwoEqualSetsShareOneRecordWithCountTwo) {
  auto Set = [&](uint32_t base) {
    ShingleValues v{StdAllocator<uint32_t>(allocator_.record())};
    for (uint32_t i = 0; i < 20; ++i) v.push_back(base + i);
    return v;
  };
  ShingleSetList twice{StdAllocator<ShingleValues>(allocator_.record())};
  twice.push_back(Set(100));
  twice.push_back(Set(100));
  uint64_t id = 0;
  ASSERT_EQ(0u, store_->AddShingleSets(twice, &id));
  auto records = store_->Records();
  ASSERT_EQ(1u, records.size());
  ASSERT_EQ(1u, records[0].keys.size());
  EXPECT_EQ(2u, records[0].keys[0].count);
  ShingleSetList once{StdAllocator<ShingleValues>(allocator_.record())};
  once.push_back(Set(100));
  uint64_t found = 0;
  ASSERT_EQ(0u, store_->Search(once, &found));
  EXPECT_EQ(kNoMime, found);  // one set where the message had two
  ASSERT_EQ(0u, store_->Search(twice, &found));
  EXPECT_EQ(id, found);
}

TEST_F(LocalDbTest, TheLimitClearsTheStoreBeforeTheNextAddition) {
  const std::string a = ReadMessage("msg_01.txt");
  const std::string b = ReadMessage(std::string(shingles_test::kSpamAssassin) + "sample-spam.txt");
  const std::string c = ReadMessage(std::string(shingles_test::kSpamAssassin) + "sample-nonspam.txt");
  const uint64_t id_a = Add(a);
  EXPECT_NE(kNoMime, Add(b));
  store_->SetMimesLimit(2);
  // Two messages stored reach the limit: a search clears the store first.
  EXPECT_EQ(kNoMime, Find(b));
  EXPECT_EQ(0u, store_->RecordCount());

  const uint64_t id_a2 = Add(a);
  const uint64_t id_b2 = Add(b);
  EXPECT_GT(id_a2, id_a);
  const uint64_t id_c = Add(c);
  EXPECT_EQ(kNoMime, Find(a));
  EXPECT_EQ(kNoMime, Find(b));
  EXPECT_EQ(id_c, Find(c));
  EXPECT_GT(id_c, id_b2);
}

TEST_F(LocalDbTest, OldKeysAndEmptyRecordsGoAfterTheLifetime) {
  const std::string a = ReadMessage("msg_01.txt");
  const std::string b = ReadMessage(std::string(shingles_test::kSpamAssassin) + "sample-spam.txt");
  store_->SetLifetime(UINT64_MAX / 1000);
  EXPECT_EQ(UINT64_MAX, store_->GetLifetime());  // saturated, not wrapped to a short one
  store_->SetLifetime(60);
  EXPECT_EQ(60000000u, store_->GetLifetime());
  const uint64_t id_a = Add(a);
  clock_.now += 30 * 1000000ull;
  const uint64_t id_b = Add(b);
  const size_t both = store_->RecordCount();
  clock_.now += 30 * 1000000ull;  // a is exactly 60 s old: not older than the lifetime
  EXPECT_EQ(id_a, Find(a));
  clock_.now += 1;
  EXPECT_EQ(kNoMime, Find(a));
  EXPECT_LT(store_->RecordCount(), both);
  EXPECT_EQ(id_b, Find(b));
  clock_.now += 31 * 1000000ull;
  EXPECT_EQ(kNoMime, Find(b));
  EXPECT_EQ(0u, store_->RecordCount());
  // A clock that cannot be read removes nothing; the addition keeps the last good time.
  const uint64_t id_a2 = Add(a);
  clock_.fails = true;
  clock_.now += 3600 * 1000000ull;
  EXPECT_EQ(id_a2, Find(a));
  EXPECT_EQ(id_a2 + 1, Add(b));
}

TEST_F(LocalDbTest, DamagedOrUnopenableStoreFilesAreRefusedUntouched) {
  auto Le32 = [](std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto Le64 = [&](std::vector<uint8_t>& out, uint64_t v) {
    Le32(out, static_cast<uint32_t>(v));
    Le32(out, static_cast<uint32_t>(v >> 32));
  };
  // {last id 5, R records}, then a record of K keys and S values whose bytes may be cut.
  auto Payload = [&](uint32_t records, uint32_t keys, uint32_t values, size_t cut) {
    std::vector<uint8_t> p;
    Le64(p, 5);
    Le32(p, records);
    Le32(p, keys);
    for (uint32_t i = 0; i < std::min<uint32_t>(keys, 2); ++i) {
      Le64(p, 5);
      Le64(p, 1700000000ull * 1000000);
      Le64(p, 1);
    }
    Le32(p, values);
    for (uint32_t i = 0; i < std::min<uint32_t>(values, 4); ++i) Le32(p, i + 1);
    p.resize(p.size() - cut);
    return p;
  };
  auto StoreFile = [&](const std::string& name, const std::vector<uint8_t>& payload) {
    fstorage* storage = fstorage_create(nullptr);
    const std::u16string path = dir_.Wide(name);
    EXPECT_EQ(FSTORAGE_OK, fstorage_connect(storage, path.c_str(), 0x302, 0644, nullptr));
    fstorage_section* section = fstorage_section_create(storage, zaq_engine::local_db::kLocalDbSectionId);
    EXPECT_EQ(FSTORAGE_OK, fstorage_section_set_data(section, payload.data(), payload.size()));
    EXPECT_EQ(FSTORAGE_OK, fstorage_close(storage));
    fstorage_destroy(storage);
    return dir_.File(name);
  };
  std::filesystem::create_directory(dir_.File("a-directory"));
  TempDir::Write(dir_.File("not-a-store"), {'h', 'e', 'l', 'l', 'o', '\n'});
  const struct {
    const char* why;
    std::string file;
  } cases[] = {
      {"a truncated record", StoreFile("truncated", Payload(1, 1, 4, 3))},
      {"a key count past the section", StoreFile("keys", Payload(1, 0xFFFFFFFFu, 4, 0))},
      {"a key count one past the section", StoreFile("keys1", Payload(1, 3, 4, 0))},
      {"a shingle count past the section", StoreFile("values", Payload(1, 1, 0x7FFFFFFFu, 0))},
      {"a section shorter than its header", StoreFile("short", {1, 2, 3, 4, 5, 6, 7, 8})},
      {"an existing file that is no storage", dir_.File("not-a-store")},
      {"a directory", dir_.File("a-directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::vector<uint8_t> before =
        std::filesystem::is_directory(c.file) ? std::vector<uint8_t>{} : TempDir::Read(c.file);
    LocalDb store(allocator_.record(), context_.get());
    EXPECT_EQ(7u, store.Open(ZAQToUtf16(c.file).c_str()));
    EXPECT_FALSE(store.IsOpen());
    EXPECT_EQ(0u, store.RecordCount());
    EXPECT_EQ(0u, store.Close());
    if (!std::filesystem::is_directory(c.file)) {
      EXPECT_EQ(before, TempDir::Read(c.file));
    }
  }
  // The same payload whole is read.
  LocalDb store(allocator_.record(), context_.get());
  ASSERT_EQ(0u, store.Open(ZAQToUtf16(StoreFile("whole", Payload(1, 1, 4, 0))).c_str()));
  ASSERT_EQ(1u, store.RecordCount());
  EXPECT_EQ(5u, store.LastId());
  const auto records = store.Records();
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4}),
            std::vector<uint32_t>(records[0].values.begin(), records[0].values.end()));
}

// Two holders of one store file, as two databases during a base reload: each changes the
// store while the other holds it, both close with 0, and what each did is in the file. The
// numbers the store gave a message may move when the other holder gave the same ones.
TEST_F(LocalDbTest, TwoHoldersOfOneFileKeepEachOthersChanges) {
  struct Change {
    bool add;
    uint32_t seed;    // the message added
    uint64_t id;      // adding: the host's number (0: the store's); removing: the number
  };
  struct Expected {
    uint32_t seed;
    uint64_t id;  // kNoMime: not found
  };
  const struct {
    const char* why;
    std::vector<uint32_t> before;  // added and closed before both open, numbered 1, 2, ...
    std::vector<Change> first, second;
    bool first_closes_first;
    std::vector<Expected> expected;
    uint64_t last_id;
  } cases[] = {
      {"each adds one under the store's numbers", {}, {{true, 1, 0}}, {{true, 2, 0}}, true,
       {{1, 1}, {2, 2}}, 2},
      {"the same, the other closing first", {}, {{true, 1, 0}}, {{true, 2, 0}}, false,
       {{1, 2}, {2, 1}}, 2},
      {"the host's numbers stay", {7}, {{true, 1, 40}}, {{true, 2, 0}, {true, 3, 30}}, true,
       {{7, 1}, {1, 40}, {2, 41}, {3, 30}}, 41},
      {"one removes a stored message, the other adds", {7, 8}, {{false, 0, 1}},
       {{true, 2, 0}}, true, {{7, kNoMime}, {8, 2}, {2, 3}}, 3},
      {"the same, the remover closing last", {7, 8}, {{false, 0, 1}}, {{true, 2, 0}}, false,
       {{7, kNoMime}, {8, 2}, {2, 3}}, 3},
      {"both add the same stored message again", {7}, {{true, 7, 0}}, {{true, 7, 0}}, true,
       {{7, 1}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    const std::u16string path = dir.Wide("local.fs");
    {
      auto store = OpenStore(path);
      for (uint32_t seed : c.before) {
        uint64_t id = 0;
        ASSERT_EQ(0u, store->AddShingleSets(Synthetic(seed), &id));
      }
      ASSERT_EQ(0u, store->Close());
    }
    auto first = OpenStore(path);
    auto second = OpenStore(path);
    auto apply = [&](LocalDb& store, const std::vector<Change>& changes) {
      for (const Change& change : changes) {
        uint64_t id = 0;
        if (change.add) {
          EXPECT_EQ(0u, store.AddShingleSets(Synthetic(change.seed), &id, change.id));
        } else {
          EXPECT_EQ(0u, store.RemoveMime(change.id));
        }
      }
    };
    apply(*first, c.first);
    apply(*second, c.second);
    LocalDb& closes_first = c.first_closes_first ? *first : *second;
    LocalDb& closes_last = c.first_closes_first ? *second : *first;
    EXPECT_EQ(0u, closes_first.Close());
    EXPECT_EQ(0u, closes_last.Close());
    // The last closer holds what is in the file.
    for (const Expected& e : c.expected) EXPECT_EQ(e.id, Found(closes_last, e.seed)) << e.seed;
    auto reopened = OpenStore(path);
    for (const Expected& e : c.expected) EXPECT_EQ(e.id, Found(*reopened, e.seed)) << e.seed;
    EXPECT_EQ(c.last_id, reopened->LastId());
  }
}

// The same between two processes: the child opens the store while this process holds it,
// adds, and closes after this process has closed.
TEST_F(LocalDbTest, TwoProcessesHoldingOneFileKeepBothAdditions) {
  const std::u16string path = dir_.Wide("local.fs");
  auto store = OpenStore(path);
  int to_child[2];
  int to_parent[2];
  ASSERT_EQ(0, pipe(to_child));
  ASSERT_EQ(0, pipe(to_parent));
  // Bounded wait for one byte.
  auto await = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    return poll(&p, 1, 20000) == 1 && read(fd, &byte, 1) == 1;
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(to_child[1]);
    close(to_parent[0]);
    int code = 0;
    {
      LocalDb other(allocator_.record(), context_.get());
      other.SetClock(&FakeClock::Read, &clock_);
      uint64_t id = 0;
      if (other.Open(path.c_str()) != 0) code = 2;
      if (code == 0 && other.AddShingleSets(Synthetic(2), &id) != 0) code = 3;
      if (write(to_parent[1], "o", 1) != 1) code = 4;
      if (code == 0 && !await(to_child[0])) code = 5;
      if (code == 0 && other.Close() != 0) code = 6;
    }
    _exit(code);
  }
  close(to_child[0]);
  close(to_parent[1]);
  ASSERT_TRUE(await(to_parent[0]));
  uint64_t id = 0;
  ASSERT_EQ(0u, store->AddShingleSets(Synthetic(1), &id));
  ASSERT_EQ(0u, store->Close());
  ASSERT_EQ(1, write(to_child[1], "c", 1));
  int status = -1;
  for (int i = 0; i < 2000 && waitpid(child, &status, WNOHANG) == 0; ++i) usleep(10000);
  if (!WIFEXITED(status)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  close(to_child[1]);
  close(to_parent[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  auto reopened = OpenStore(path);
  EXPECT_EQ(1u, Found(*reopened, 1));
  EXPECT_EQ(2u, Found(*reopened, 2));
}

// A holder that cannot have the file's lock in time says so: its Open fails, and its Close
// fails with the store still open, so that a later Close saves it.
TEST_F(LocalDbTest, AStoreFileLockedByAnotherWriterIsRefusedNotLost) {
  ASSERT_TRUE(SetLoaderSetting(context_.get(), ZAQ_SETTING_STORAGE_LOCK_WAIT, "20"));
  const std::u16string path = dir_.Wide("local.fs");
  auto store = OpenStore(path);
  uint64_t id = 0;
  ASSERT_EQ(0u, store->AddShingleSets(Synthetic(1), &id));
  auto holder = std::make_unique<SimpleFile>(allocator_.record());
  ASSERT_EQ(0, holder->Open(path.c_str(), 0x402, 0644));
  {
    LogCapture quiet(ZAQ_LOG_QUIET);
    auto other = OpenStore(path, 7);
    EXPECT_FALSE(other->IsOpen());
    EXPECT_EQ(8u, store->Close());
  }
  EXPECT_TRUE(store->IsOpen());
  holder.reset();
  EXPECT_EQ(0u, store->Close());
  EXPECT_FALSE(store->IsOpen());
  auto reopened = OpenStore(path);
  EXPECT_EQ(id, Found(*reopened, 1));
}

// A missing store file is made new: a name that something else takes meanwhile, even a link
// to nowhere, is never followed, and no file is cut.
TEST_F(LocalDbTest, AMissingStoreIsMadeNewNeverThroughALink) {
  const std::string target = dir_.File("elsewhere");
  std::filesystem::create_symlink(target, dir_.File("local.fs"));
  {
    LogCapture quiet(ZAQ_LOG_QUIET);
    auto store = OpenStore(dir_.Wide("local.fs"), 7);
    EXPECT_FALSE(store->IsOpen());
  }
  EXPECT_FALSE(std::filesystem::exists(target));
  // The name free, the store is made there.
  std::filesystem::remove(dir_.File("local.fs"));
  auto store = OpenStore(dir_.Wide("local.fs"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_.File("local.fs")));
}

TEST_F(LocalDbTest, ThreadsSearchWhileOneAddsAndRemoves) {
  auto Set = [&](uint32_t seed) {
    ShingleValues v{StdAllocator<uint32_t>(allocator_.record())};
    uint32_t x = seed * 2654435761u + 1;
    for (int i = 0; i < 40; ++i) v.push_back(x = x * 1664525u + 1013904223u);
    ShingleSetList list{StdAllocator<ShingleValues>(allocator_.record())};
    list.push_back(std::move(v));
    return list;
  };
  store_->SetMatchThreshold(90);
  // Messages that stay: their searches must always find them.
  std::vector<uint64_t> kept;
  for (uint32_t i = 0; i < 50; ++i) {
    uint64_t id = 0;
    ASSERT_EQ(0u, store_->AddShingleSets(Set(i), &id));
    kept.push_back(id);
  }
  constexpr uint32_t kRounds = 400;
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread writer([&] {
    for (uint32_t round = 0; round < kRounds; ++round) {
      uint64_t id = 0;
      if (store_->AddShingleSets(Set(1000 + round % 20), &id) != 0) ++wrong;
      if (round % 3 == 0) store_->RemoveMime(id);
      if (round % 7 == 0 && id - 2 > kept.back()) store_->RemoveMime(id - 2);
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (uint32_t i = 0; !stop; i = (i + 1) % 70) {
        uint64_t found = 0;
        const uint32_t seed = i < 50 ? i : 1000 + (i - 50);
        if (store_->Search(Set(seed), &found) != 0) ++wrong;
        if (i < 50 && found != kept[i]) ++wrong;
        if (i >= 50 && found != kNoMime && (found <= kept.back() || found > kept.back() + kRounds)) ++wrong;
      }
      (void)t;
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(0, wrong.load());
}

}  // namespace
