// The plug-in description atoms on the wire and in XML, the section of a base that keeps
// them, and the lookup of a library id item.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "adapter/plugins/dll_info.h"
#include "foundation/core/errors.h"
#include "foundation/storage/fstorage.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using zaq_adapter::PluginDescription;

// Output sink for Encode and WriteXml: user_data is the std::string that receives the bytes. It
// appends, so output handed over in several pieces still joins up, and it returns the full length
// to report that all of the piece was taken.
int64_t Collect(const char* data, size_t length, void* user_data) {
  static_cast<std::string*>(user_data)->append(data, length);
  return static_cast<int64_t>(length);
}

// Encodes an atom through Collect so that two descriptions can be compared by their wire bytes. A
// failed encoding is reported but does not stop the test; the bytes gathered so far are returned.
template <typename Atom>
std::vector<uint8_t> Bytes(const Atom& atom) {
  std::string out;
  EXPECT_EQ(vqn::kCodecDone, atom.Encode(Collect, &out).status);
  return std::vector<uint8_t>(out.begin(), out.end());
}

// Looks for the text anywhere in a captured line, so a caller can pass just the fixed part of a
// message and leave out paths that differ from run to run.
bool HasLine(LogCapture& log, const std::u16string& text) {
  for (const CapturedLine& line : log.lines()) {
    if (line.text.find(text) != std::u16string::npos) return true;
  }
  return false;
}

TEST(PluginDescriptionAtoms, EncodeAsTheWireGivesThem) {
  PluginDescription description;
  zaq_adapter::AppendWorkingDir(description, "C:\\p");
  // Read from the left: one element, alternative 2, a payload of 5 bytes, a text length of 4, then
  // the four characters. The 5 is the length byte plus the text.
  EXPECT_EQ((std::vector<uint8_t>{0x01, 0x02, 0x05, 0x04, 0x43, 0x3A, 0x5C, 0x70}), Bytes(description));

  vqn::ZaqDllInfoId id;
  id.SetLibraryId(16);
  // The library number is the alternative itself, not a value: 16 is written as 0x10, followed by
  // a one-byte payload holding the flag 1.
  EXPECT_EQ((std::vector<uint8_t>{0x10, 0x01, 0x01}), Bytes(id));

  vqn::ZaqDllInfoItem item;
  // The alternative is selected first; its value is then written through the pointer that the
  // getter returns.
  item.SetChoice(vqn::ZaqDllInfoItem::kLoaderMajorVersion);
  *item.GetLoaderMajorVersion() = 5;
  EXPECT_EQ((std::vector<uint8_t>{0x04, 0x01, 0x05}), Bytes(item));
  std::string xml;
  ASSERT_EQ(vqn::kCodecDone, item.WriteXml(Collect, &xml, 0, nullptr).status);
  EXPECT_EQ("<ZaqDllInfoItem>\n    <p_loaderMajorVersion>5</p_loaderMajorVersion>\n</ZaqDllInfoItem>", xml);
  // A fresh atom is used for reading, so the 5 checked below can only have come from the XML.
  vqn::ZaqDllInfoItem read;
  ASSERT_EQ(vqn::kCodecDone, read.ReadXml(xml.data(), xml.size(), 0, nullptr).status);
  ASSERT_NE(nullptr, read.GetLoaderMajorVersion());
  EXPECT_EQ(5u, *read.GetLoaderMajorVersion());
}

TEST(PluginDescriptionAtoms, FlagsReadAnyNonZeroValueAndRefuseLongVarints) {
  struct Case {
    std::vector<uint8_t> bytes;
    int status;
    bool flag;
  };
  // The third case is the value 128 spread over two bytes; its low seven bits are zero, so a
  // reader that looked at the first byte alone would get false. The fourth needs three bytes and
  // is refused.
  const Case cases[] = {
      {{0x10, 0x01, 0x01}, vqn::kCodecDone, true},
      {{0x10, 0x01, 0x07}, vqn::kCodecDone, true},
      {{0x10, 0x02, 0x80, 0x01}, vqn::kCodecDone, true},
      {{0x10, 0x03, 0x80, 0x80, 0x01}, vqn::kCodecFailed, false},
  };
  for (const Case& c : cases) {
    vqn::ZaqDllInfoId id;
    const vqn::CodecResult r = id.Decode(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(c.status, r.status) << c.bytes.size();
    if (c.status == vqn::kCodecDone) {
      ASSERT_NE(nullptr, id.GetEngineId());
      EXPECT_EQ(c.flag, *id.GetEngineId());
    }
  }
}

TEST(PluginDescriptionAtoms, AnUnknownAlternativeIsSkippedAndNamesNoLibrary) {
  // A p_dllInfo of two items: alternative 9 with a two-byte payload, then p_loaderMinorVersion 8.
  const std::vector<uint8_t> bytes = {0x01, 0x01, 0x08, 0x02, 0x09, 0x02, 0xAA, 0xBB, 0x05, 0x01, 0x08};
  PluginDescription description;
  // The outer length 8 covers the item count and both items. The unknown item's own length, 2, is
  // what lets the decoder step over AA BB and find the next item at 05.
  ASSERT_EQ(vqn::kCodecDone, description.Decode(bytes.data(), bytes.size()).status);
  ASSERT_EQ(1u, description.size());
  const auto* items = description[0].GetDllInfo();
  ASSERT_NE(nullptr, items);
  ASSERT_EQ(2u, items->size());
  // The skipped item keeps its number and its place in the list, so the known one is at index 1.
  EXPECT_EQ(9, (*items)[0].GetChoice());
  EXPECT_EQ(8u, *(*items)[1].GetLoaderMinorVersion());
  vqn::ZaqDllInfoItem found;
  EXPECT_FALSE(zaq_adapter::FindLibraryIdItem(*items, found));

  PluginDescription named;
  zaq_adapter::AppendLibrary(named, {8, "txmorph-5-8-4-0.so", 5, 8, 4});
  ASSERT_TRUE(zaq_adapter::FindLibraryIdItem(*named[0].GetDllInfo(), found));
  // The id given to AppendLibrary comes back as the choice of the item found, not as a stored
  // number.
  EXPECT_EQ(8, found.GetLibraryId()->GetChoice());
}

TEST(PluginDescriptionStorage, SavedDescriptionReadsBackFromANewFileNotWritableByOthers) {
  TempDir dir;
  PluginDescription description;
  zaq_adapter::AppendLibrary(description, {16, "engine-5-8-4-0.so", 5, 8, 4});
  zaq_adapter::AppendWorkingDir(description, "/opt/zaq");
  zaq_adapter::SavePluginsInformationToFStorage(nullptr, dir.Wide("base.fs").c_str(), description);
  struct stat st {};
  ASSERT_EQ(0, ::stat(dir.File("base.fs").c_str(), &st));
  // The mask 022 is the write bits of group and others; read permission is not checked.
  EXPECT_EQ(0u, st.st_mode & 022);

  PluginDescription read;
  zaq_adapter::ReadPluginsInformationFromFStorage(nullptr, dir.Wide("base.fs").c_str(), read);
  EXPECT_EQ(Bytes(description), Bytes(read));

  // Saving again replaces the whole section.
  PluginDescription shorter;
  zaq_adapter::AppendWorkingDir(shorter, "/x");
  zaq_adapter::SavePluginsInformationToFStorage(nullptr, dir.Wide("base.fs").c_str(), shorter);
  // The atom still holds the two elements of the first read. Equality with the shorter description
  // therefore also shows that reading replaces the old content and does not add to it.
  zaq_adapter::ReadPluginsInformationFromFStorage(nullptr, dir.Wide("base.fs").c_str(), read);
  EXPECT_EQ(Bytes(shorter), Bytes(read));
}

TEST(PluginDescriptionStorage, ReadingRefusesWithItsCodeAndLine) {
  TempDir dir;
  // A storage file without the section: a description saved under another id is no help.
  PluginDescription description;
  zaq_adapter::AppendWorkingDir(description, "/x");
  zaq_adapter::SavePluginsInformationToFStorage(nullptr, dir.Wide("base.fs").c_str(), description);
  {
    // Saving first and then removing the section leaves a well-formed storage file, so the first
    // case fails on the lookup and not on opening.
    fstorage* storage = fstorage_create(nullptr);
    ASSERT_EQ(0, fstorage_connect(storage, dir.Wide("base.fs").c_str(), 2, 0644, nullptr));
    ASSERT_EQ(0, fstorage_remove_section(storage, zaq_adapter::kPluginDescriptionSection));
    ASSERT_EQ(0, fstorage_close(storage));
    fstorage_destroy(storage);
  }
  TempDir::Write(dir.File("junk.fs"), {1, 2, 3});
  struct Case {
    std::string file;
    int32_t code;
    std::u16string line;
  };
  // The section id is logged in decimal. The expected texts stop before the file path, which
  // changes with each temporary folder. A missing file and a file of three stray bytes give the
  // same code and line.
  const Case cases[] = {
      {"base.fs", 7, u"ReadPluginsInformationFromFStorage. No section with id 3145729 in file "},
      {"missing.fs", 4, u"ReadPluginsInformationFromFStorage. Can't open fstorage "},
      {"junk.fs", 4, u"ReadPluginsInformationFromFStorage. Can't open fstorage "},
  };
  for (const Case& c : cases) {
    // Each case has its own capture; otherwise the line logged for the missing file would also
    // satisfy the junk case.
    LogCapture log;
    PluginDescription read;
    try {
      zaq_adapter::ReadPluginsInformationFromFStorage(nullptr, dir.Wide(c.file).c_str(), read);
      ADD_FAILURE() << c.file << " was read";
    } catch (const ZAQErrorException& e) {
      EXPECT_EQ(c.code, e.code()) << c.file;
    }
    EXPECT_TRUE(HasLine(log, c.line)) << c.file;
  }
}

}  // namespace

#include <filesystem>

#include "foundation/platform/utf.h"
#include "squeezer.h"

namespace {

TEST(PluginDescriptionStorage, AnUpdatesSqueezedListReadsFromItsFolder) {
  TempDir dir;
  zaq_adapter::PluginDescription description;
  zaq_adapter::AppendLibrary(description, {4, "hostseek-5-8-4-0.so", 5, 8, 4});
  std::string bytes;
  ASSERT_EQ(vqn::kCodecDone, description.Encode(Collect, &bytes).status);
  // The squeezed file holds the plain wire bytes of the description under the entry name, which is
  // the file's name without its last extension.
  TempDir::Write(dir.File("ubllist_win_mp1.set.wqb"), sqz_test::Squeeze({{"ubllist_win_mp1.set", bytes}}));
  std::filesystem::create_directories(dir.File("empty"));
  TempDir::Write(dir.File("empty/ubllist_win_mp1.set.wqb"), sqz_test::Squeeze({{"ubllist_win_mp1.set", std::string("\x05", 1)}}));

  struct Case {
    std::string folder;
    uint32_t code;
  };
  // The folder is accepted with or without a closing slash. A missing file and a list that cannot
  // be decoded both end in 3.
  const Case cases[] = {
      {dir.path(), 0},
      {dir.path() + "/", 0},
      {dir.path() + "/missing", 3},
      {dir.path() + "/empty", 3},  // a count of five elements with none there
  };
  for (const Case& c : cases) {
    LogCapture log;
    zaq_adapter::PluginDescription read;
    EXPECT_EQ(c.code, zaq_adapter::UnsqueezePluginList(nullptr, ZAQToUtf16(c.folder).c_str(), read))
        << c.folder;
    if (c.code == 0) {
      EXPECT_EQ(Bytes(description), Bytes(read));
    }
    // The log line is checked for the missing folder alone; for the truncated list the return code
    // is the whole check.
    if (c.folder.find("missing") != std::string::npos) {
      EXPECT_TRUE(HasLine(log, u"Error when try unsqueeze (")) << c.folder;
    }
  }
}

}  // namespace
