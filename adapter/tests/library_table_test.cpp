// The library table built from a base's plug-in description: rows by library id, paths in
// the plug-in folder, and the descriptions refused before any row is built.
#include <gtest/gtest.h>

#include <string>

#include "adapter/flat/process_state.h"
#include "adapter/plugins/dll_info.h"
#include "foundation/core/errors.h"
#include "foundation/core/memory.h"
#include "foundation/platform/utf.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using zaq_adapter::PluginDescription;

struct Table {
  LibraryTableEntry* rows = nullptr;
  uint32_t count = 0;
  ~Table() {
    for (uint32_t i = 0; rows != nullptr && i < count; ++i) ZAQFree(ZAQDefaultAllocator(), rows[i].path);
    if (rows != nullptr) ZAQFree(ZAQDefaultAllocator(), rows);
  }
};

// Prepares the table of a base holding the description: 0 or the code thrown.
int32_t Prepare(const TempDir& dir, const PluginDescription& description, const char16_t* folder,
                Table* table) {
  const std::u16string base = dir.Wide("base.fs");
  zaq_adapter::SavePluginsInformationToFStorage(nullptr, base.c_str(), description);
  try {
    zaq_adapter::PreparePluginsInformationForContext(ZAQDefaultAllocator(), base.c_str(), folder,
                                                     &table->rows, &table->count);
    return 0;
  } catch (const ZAQErrorException& e) {
    return e.code();
  }
}

std::string Path(const LibraryTableEntry& row) {
  return row.path != nullptr ? ZAQToUtf8(std::u16string_view(row.path)) : std::string("(none)");
}

TEST(LibraryTable, RowsAreIndexedByLibraryIdWithTheNamedVersions) {
  TempDir dir;
  PluginDescription description;
  zaq_adapter::AppendLibrary(description, {16, "engine-5-8-4-0.so", 5, 8, 4});
  Table table;
  ASSERT_EQ(0, Prepare(dir, description, u"/opt/zaq/lib", &table));
  ASSERT_EQ(17u, table.count);
  for (uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(0, table.rows[i].library_id);
    EXPECT_EQ(nullptr, table.rows[i].path);
    EXPECT_EQ(0, table.rows[i].major + table.rows[i].minor + table.rows[i].crfix);
  }
  EXPECT_EQ(16, table.rows[16].library_id);
  EXPECT_EQ("/opt/zaq/lib/engine-5-8-4-0.so", Path(table.rows[16]));
  EXPECT_EQ(5, table.rows[16].major);
  EXPECT_EQ(8, table.rows[16].minor);
  EXPECT_EQ(4, table.rows[16].crfix);
}

TEST(LibraryTable, TheFolderIsTheCallersOrTheRecordedWorkingFolder) {
  struct Case {
    const char16_t* folder;
    const char* working_dir;  // null: none recorded
    std::string path;
  };
  const Case cases[] = {
      {u"/plugins", nullptr, "/plugins/imq.so"},
      {u"/plugins/", nullptr, "/plugins/imq.so"},
      {u"C:\\plugins\\", nullptr, "C:\\plugins\\imq.so"},
      {nullptr, "/recorded", "/recorded/imq.so"},
      {u"/given", "/recorded", "/given/imq.so"},
      {nullptr, "/caf\xC3\xA9", "/caf\xC3\xA9/imq.so"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    PluginDescription description;
    if (c.working_dir != nullptr) zaq_adapter::AppendWorkingDir(description, c.working_dir);
    zaq_adapter::AppendLibrary(description, {2, "imq.so", 5, 8, 4});
    Table table;
    ASSERT_EQ(0, Prepare(dir, description, c.folder, &table)) << c.path;
    ASSERT_EQ(3u, table.count);
    EXPECT_EQ(c.path, Path(table.rows[2]));
  }
}

TEST(LibraryTable, RefusedDescriptionsGiveTheirCodeAndLine) {
  struct Case {
    const char* what;
    const char* file_name;        // null: the library has no id item
    const char* working_dir;      // null: none
    const char16_t* folder;
    int32_t code;
    std::u16string line;
  };
  const std::u16string kNoId = u"PreparePluginsInformationForContext. No library id item in dll info. Data corrupted";
  const std::u16string kBadName = u"is not a plain file name";
  const Case cases[] = {
      {"no library id", nullptr, nullptr, u"/p", 25, kNoId},
      {"no folder", "x.so", nullptr, nullptr, 2, u""},
      {"working folder not UTF-8", "x.so", "/bad\xFF", nullptr, 1,
       u"PreparePluginsInformationForContext. Unicode conversion failed code"},
      {"parent folder", "../x.so", nullptr, u"/p", 25, kBadName},
      {"absolute", "/tmp/x.so", nullptr, u"/p", 25, kBadName},
      {"backslash", "a\\b.so", nullptr, u"/p", 25, kBadName},
      {"empty", "", nullptr, u"/p", 25, kBadName},
      {"dots", "x..so", nullptr, u"/p", 25, kBadName},
  };
  for (const Case& c : cases) {
    TempDir dir;
    PluginDescription description;
    if (c.working_dir != nullptr) zaq_adapter::AppendWorkingDir(description, c.working_dir);
    if (c.file_name != nullptr) {
      zaq_adapter::AppendLibrary(description, {4, c.file_name, 5, 8, 4});
    } else {
      vqn::ZaqDllInfoFull& element = description.AppendNew();
      element.SetChoice(vqn::ZaqDllInfoFull::kDllInfo);
      element.GetDllInfo()->AppendNew().SetChoice(vqn::ZaqDllInfoItem::kLoaderMajorVersion);
    }
    LogCapture log;
    Table table;
    EXPECT_EQ(c.code, Prepare(dir, description, c.folder, &table)) << c.what;
    EXPECT_EQ(nullptr, table.rows) << c.what;
    bool found = c.line.empty();
    for (const CapturedLine& line : log.lines()) found = found || line.text.find(c.line) != std::u16string::npos;
    EXPECT_TRUE(found) << c.what;
  }
}

TEST(LibraryTable, ANameHoldingANulIsRefused) {
  TempDir dir;
  PluginDescription description;
  zaq_adapter::AppendLibrary(description, {4, "placeholder", 5, 8, 4});
  auto& items = *description[0].GetDllInfo();
  items[0].GetUnsqueezeName()->Set("a\0b.so", 6);
  Table table;
  EXPECT_EQ(25, Prepare(dir, description, u"/p", &table));
  EXPECT_EQ(nullptr, table.rows);
}

// Which library a record with two id items describes is open: no row is built from it.
TEST(LibraryTable, ARecordWithTwoLibraryIdsIsRefused) {
  for (int32_t second : {16, 1000}) {
    TempDir dir;
    PluginDescription description;
    zaq_adapter::AppendLibrary(description, {4, "hostseek.so", 5, 8, 4});
    auto& items = *description[0].GetDllInfo();
    items.AppendNew().SetChoice(vqn::ZaqDllInfoItem::kLibraryId);
    items[items.size() - 1].GetLibraryId()->SetLibraryId(second);
    LogCapture log;
    Table table;
    EXPECT_EQ(25, Prepare(dir, description, u"/p", &table)) << second;
    EXPECT_EQ(nullptr, table.rows);
    bool found = false;
    for (const CapturedLine& line : log.lines()) {
      found = found || line.text.find(u"More than one library id item in dll info. Data corrupted") !=
                           std::u16string::npos;
    }
    EXPECT_TRUE(found) << second;
  }
}

TEST(LibraryTable, AnIdWithoutAnAlternativeNamesNoLibrary) {
  TempDir dir;
  PluginDescription description;
  zaq_adapter::AppendLibrary(description, {7, "seven.so", 5, 8, 4});
  Table table;
  EXPECT_EQ(25, Prepare(dir, description, u"/p", &table));
}

}  // namespace
