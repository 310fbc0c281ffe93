#include "engine/core/version/version_helper.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/cloud/vqn/tests/test_support.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/log_capture.h"
#include "foundation/tests/temp_dir.h"
#include "tests/doubles/engine_interface_stub.h"

namespace {

using database::kVersionInfoSectionId;
using database::VersionHelper;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kCreateNew = 0x302;
constexpr uint32_t kReadWrite = 0x2;

struct StorageDeleter {
  void operator()(fstorage* storage) const { fstorage_destroy(storage); }
};
using StoragePtr = std::unique_ptr<fstorage, StorageDeleter>;

StoragePtr NewStorage() { return StoragePtr(fstorage_create(ZAQDefaultAllocator())); }

StoragePtr Connect(const TempDir& dir, uint32_t mode) {
  StoragePtr storage = NewStorage();
  const uint32_t project = 2;
  if (fstorage_connect(storage.get(), dir.Wide("base").c_str(), mode, 0600, &project) != 0) {
    return nullptr;
  }
  return storage;
}

std::vector<uint32_t> Ids(fstorage* storage) {
  std::vector<uint32_t> ids;
  for (uint64_t i = 0; i < storage->sections.number; ++i) {
    ids.push_back(storage->sections.items[i]->id);
  }
  return ids;
}

Bytes Record(fstorage* storage) {
  fstorage_section* section = fstorage_get_section(storage, kVersionInfoSectionId);
  if (section == nullptr) return {};
  const uint8_t* data = fstorage_section_data(section);
  return Bytes(data, data + fstorage_section_size(section));
}

// The helper's own lines; the storage logs some refusals itself.
std::vector<std::u16string> Texts(LogCapture& log) {
  std::vector<std::u16string> texts;
  for (const CapturedLine& line : log.lines()) {
    if (line.text.starts_with(u"database::")) texts.push_back(line.text);
  }
  return texts;
}

const vqn::VersionInfoWithBuild kUntouched(9, 9, 9, 9);

TEST(VersionRecord, RoundTripThroughTheFile) {
  TempDir dir;
  {
    StoragePtr storage = Connect(dir, kCreateNew);
    ASSERT_NE(storage, nullptr);
    ASSERT_EQ(VersionHelper::SetZAQEngineVersion(ZAQDefaultAllocator(), storage.get(),
                                                 vqn::VersionInfoWithBuild(5, 8, 4, 1234)),
              0);
    EXPECT_EQ(Record(storage.get()), (Bytes{0x05, 0x08, 0x04, 0xD2, 0x09}));
    ASSERT_EQ(fstorage_close(storage.get()), 0);
  }
  StoragePtr storage = NewStorage();
  ASSERT_EQ(fstorage_connect_shared(storage.get(), dir.Wide("base").c_str(), nullptr), 0);
  vqn::VersionInfoWithBuild read;
  ASSERT_EQ(VersionHelper::GetZAQEngineVersion(storage.get(), &read), 0);
  EXPECT_EQ(read, vqn::VersionInfoWithBuild(5, 8, 4, 1234));
}

// A second write replaces the record, before and after the first one reached the file.
TEST(VersionRecord, SecondWriteLeavesOneSection) {
  TempDir dir;
  StoragePtr storage = Connect(dir, kCreateNew);
  ASSERT_NE(storage, nullptr);
  const ZAQAllocator* allocator = ZAQDefaultAllocator();
  ASSERT_EQ(VersionHelper::SetZAQEngineVersion(allocator, storage.get(), {1, 2, 3, 4}), 0);
  ASSERT_EQ(VersionHelper::SetZAQEngineVersion(allocator, storage.get(), {5, 8, 4, 1234}), 0);
  EXPECT_EQ(Ids(storage.get()), std::vector<uint32_t>{kVersionInfoSectionId});
  ASSERT_EQ(fstorage_close(storage.get()), 0);

  storage = Connect(dir, kReadWrite);
  ASSERT_NE(storage, nullptr);
  ASSERT_EQ(VersionHelper::SetZAQEngineVersion(allocator, storage.get(), {6, 0, 0, 70000}), 0);
  ASSERT_EQ(fstorage_close(storage.get()), 0);

  storage = Connect(dir, kReadWrite);
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(Ids(storage.get()), std::vector<uint32_t>{kVersionInfoSectionId});
  vqn::VersionInfoWithBuild read;
  ASSERT_EQ(VersionHelper::GetZAQEngineVersion(storage.get(), &read), 0);
  EXPECT_EQ(read, vqn::VersionInfoWithBuild(6, 0, 0, 70000));
}

TEST(VersionRecord, MissingRecordOrStorage) {
  TempDir dir;
  StoragePtr storage = Connect(dir, kCreateNew);
  ASSERT_NE(storage, nullptr);
  vqn::VersionInfoWithBuild read = kUntouched;
  {
    LogCapture log(ZAQ_LOG_INFO);
    EXPECT_EQ(VersionHelper::GetZAQEngineVersion(storage.get(), &read), 1);
    EXPECT_EQ(storage->last_error, -3);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, static_cast<uint32_t>(ZAQ_LOG_INFO));
    EXPECT_EQ(log.lines()[0].text,
              u"database::VersionHelper::GetZAQEngineVersion. No version info section. "
              u"no section with given id(-3)");
  }
  StoragePtr unconnected = NewStorage();
  EXPECT_EQ(VersionHelper::GetZAQEngineVersion(unconnected.get(), &read), 1);
  EXPECT_EQ(unconnected->last_error, -2);
  LogCapture log;
  EXPECT_EQ(VersionHelper::GetZAQEngineVersion(static_cast<fstorage*>(nullptr), &read), 1);
  EXPECT_EQ(VersionHelper::GetZAQEngineVersion(storage.get(), nullptr), 1);
  EXPECT_EQ(Texts(log), std::vector<std::u16string>(
                            2, u"database::VersionHelper::GetZAQEngineVersion. Null pointer passed"));
  EXPECT_EQ(read, kUntouched);
}

// A record that is not exactly one encoded version is refused and the caller's stays.
TEST(VersionRecord, DamagedRecordIsRefused) {
  const std::vector<Bytes> damaged = {
      {},                                         // empty
      {0x05, 0x08, 0x04, 0xD2},                   // ends inside the build number
      {0x05, 0x08, 0x04, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},  // six-byte 32-bit varint
      {0x05, 0x08, 0x04, 0xD2, 0x09, 0x00},       // a byte after the record
  };
  for (const Bytes& bytes : damaged) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    TempDir dir;
    StoragePtr storage = Connect(dir, kCreateNew);
    ASSERT_NE(storage, nullptr);
    fstorage_section* section = fstorage_section_create(storage.get(), kVersionInfoSectionId);
    ASSERT_NE(section, nullptr);
    ASSERT_EQ(fstorage_section_set_data(section, bytes.data(), bytes.size()), 0);
    vqn::VersionInfoWithBuild read = kUntouched;
    LogCapture log;
    EXPECT_EQ(VersionHelper::GetZAQEngineVersion(storage.get(), &read), 1);
    EXPECT_EQ(Texts(log), std::vector<std::u16string>{
                              u"database::VersionHelper::GetZAQEngineVersion. Can't decode engine "
                              u"version"});
    EXPECT_EQ(read, kUntouched);
  }
}

TEST(VersionRecord, WriteFailures) {
  TempDir dir;
  StoragePtr storage = Connect(dir, kCreateNew);
  ASSERT_NE(storage, nullptr);
  LogCapture log;
  EXPECT_EQ(VersionHelper::SetZAQEngineVersion(nullptr, storage.get(), {5, 8, 4, 1234}), 1);

  // No memory for the encoded bytes: nothing is written, not even an empty section.
  vqn_test::Budget none{0};
  ZAQAllocator refusing = none.Record();
  EXPECT_EQ(VersionHelper::SetZAQEngineVersion(&refusing, storage.get(), {5, 8, 4, 1234}), 3);
  EXPECT_TRUE(Ids(storage.get()).empty());

  // A storage over memory is read-only: no section can be made, an existing one not changed.
  StoragePtr unconnected = NewStorage();
  EXPECT_EQ(VersionHelper::SetZAQEngineVersion(ZAQDefaultAllocator(), unconnected.get(),
                                               {5, 8, 4, 1234}),
            5);
  ASSERT_EQ(VersionHelper::SetZAQEngineVersion(ZAQDefaultAllocator(), storage.get(),
                                               {5, 8, 4, 1234}),
            0);
  ASSERT_EQ(fstorage_close(storage.get()), 0);
  Bytes image = TempDir::Read(dir.File("base"));
  StoragePtr read_only = NewStorage();
  ASSERT_EQ(fstorage_connect_memory(read_only.get(), image.data(), image.size(), nullptr), 0);
  EXPECT_EQ(VersionHelper::SetZAQEngineVersion(ZAQDefaultAllocator(), read_only.get(),
                                               {6, 0, 0, 0}),
            5);
  EXPECT_EQ(read_only->last_error, -2);
  vqn::VersionInfoWithBuild read;
  ASSERT_EQ(VersionHelper::GetZAQEngineVersion(read_only.get(), &read), 0);
  EXPECT_EQ(read, vqn::VersionInfoWithBuild(5, 8, 4, 1234));

  const std::u16string name = u"database::VersionHelper::SetZAQEngineVersion";
  EXPECT_EQ(Texts(log),
            (std::vector<std::u16string>{
                name + u". Null pointer passed",
                name + u".VQN encode error. Error code:3",
                name + u": writing version information: fstorage_get_section failed. invalid "
                       u"call parameters i.e hfs :: NOSTORAGE(-1)",
                name + u": writing version information: fstorage_section_set_data failed. "
                       u"action is not possible in current open mode or storage is not "
                       u"opened(-2)",
            }));
}

// An engine interface that answers a fixed version, or fails.
class FakeEngine : public doubles::EngineInterfaceStub {
 public:
  FakeEngine(uint32_t code) : EngineInterfaceStub(ZAQDefaultAllocator(), nullptr), code_(code) {}
  uint32_t GetVersion(uint32_t* major, uint32_t* minor, uint32_t* crfix, uint32_t* build,
                      const char**) override {
    *major = 5;
    *minor = 8;
    *crfix = 4;
    *build = 1234;
    return code_;
  }

 private:
  uint32_t code_;
};

TEST(VersionRecord, RunningEngineVersionFromTheLoaderContext) {
  struct Case {
    const char* name;
    bool registered;
    uint32_t answer;
    int result;
    const char16_t* log;
  };
  const Case cases[] = {
      {"answers", true, 0, 0, nullptr},
      {"fails", true, 16, 1, u"database::VersionHelper::GetZAQEngineVersion. Can't get plugins versions"},
      {"missing", false, 0, 1,
       u"database::VersionHelper::GetZAQEngineVersion. Engine is not initialized correctly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine(c.answer);
    InterfaceItem item{&engine, c.registered ? kInterfaceIdEngine : kInterfaceIdImq};
    InterfaceItem* items[] = {&item};
    LoaderContext context{};
    context.items = items;
    context.item_count = 1;
    vqn::VersionInfoWithBuild version = kUntouched;
    LogCapture log;
    EXPECT_EQ(VersionHelper::GetZAQEngineVersion(&context, &version), c.result);
    if (c.result == 0) {
      EXPECT_EQ(version, vqn::VersionInfoWithBuild(5, 8, 4, 1234));
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(version, kUntouched);
      EXPECT_EQ(Texts(log), std::vector<std::u16string>{c.log});
    }
  }
  LogCapture log;
  vqn::VersionInfoWithBuild version;
  EXPECT_EQ(VersionHelper::GetZAQEngineVersion(static_cast<const LoaderContext*>(nullptr), &version), 1);
}

}  // namespace
