#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/core/errors.h"
#include "foundation/core/memory.h"
#include "foundation/files/simple_file.h"
#include "foundation/platform/bytesearch.h"
#include "foundation/platform/dirent.h"
#include "foundation/platform/directory.h"
#include "foundation/platform/timeofday.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

TEST(ByteSearch, Cases) {
  const char hay[] = "abcabcabd";
  struct Case {
    const char* needle;
    size_t needle_length;
    size_t haystack_length;
    long expected;  // offset, or -1
  };
  // The haystack length bounds the search, not the terminator: "abd" starts at offset 6 and needs
  // 9 bytes, so with 8 it is not found. An empty needle matches at offset 0.
  const Case cases[] = {
      {"", 0, 9, 0},        {"abd", 3, 9, 6},  {"abd", 3, 8, -1},   {"c", 1, 9, 2},
      {"abcabcabdx", 10, 9, -1}, {"x", 1, 9, -1}, {"abcabcabd", 9, 9, 0}, {"a", 1, 0, -1},
      {"d", 1, 9, 8},
  };
  for (const Case& c : cases) {
    const void* found = zaq::memmem(hay, c.haystack_length, c.needle, c.needle_length);
    long offset = found == nullptr ? -1 : static_cast<const char*>(found) - hay;
    EXPECT_EQ(c.expected, offset) << c.needle << " in " << c.haystack_length;
  }
}

TEST(TimeOfDay, MatchesTheSystemClock) {
  // Starting at -1 shows that the call really stored the microseconds, since the range check below
  // would reject the old value.
  int32_t seconds = 0, microseconds = -1;
  const auto before = std::chrono::system_clock::now();
  ASSERT_EQ(0, zaq::gettimeofday(&seconds, &microseconds));
  const auto after = std::chrono::system_clock::now();
  EXPECT_GE(microseconds, 0);
  EXPECT_LT(microseconds, 1000000);
  // The cast drops the fraction, so a call made within one second, say from 10.2 to 10.9, compares
  // as 10 on both sides.
  const auto to_seconds = [](auto t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(seconds, to_seconds(before));
  EXPECT_LE(seconds, to_seconds(after));
  EXPECT_EQ(EFAULT, zaq::gettimeofday(nullptr, &microseconds));
}

void Touch(const std::string& path) { TempDir::Write(path, {'x'}); }

TEST(Dirent, SortedEntriesAndErrors) {
  TempDir dir;
  // Created out of order, so the sorted result below cannot come from creation order.
  for (const char* name : {"b", "a", "C", "c"}) Touch(dir.File(name));
  std::filesystem::create_directory(dir.File("sub"));

  zaq::DIR* stream = zaq::opendir(ZAQToUtf16(dir.path()).c_str());
  ASSERT_NE(nullptr, stream);
  std::vector<std::u16string> names;
  while (zaq::dirent* entry = zaq::readdir(stream)) {
    names.emplace_back(entry->d_name, entry->d_namlen);
    EXPECT_EQ(0u, entry->d_ino);
  }
  // A null from readdir may mean the end or an error, and errno tells them apart, so it is read
  // before another call can change it.
  EXPECT_EQ(0, errno) << "the end of a directory is no error";
  // Names sort by code unit, which puts C before a, and the directory itself and its parent are
  // listed first.
  EXPECT_EQ((std::vector<std::u16string>{u".", u"..", u"C", u"a", u"b", u"c", u"sub"}), names);
  // The end is lasting: further reads keep giving null until the stream is closed.
  EXPECT_EQ(nullptr, zaq::readdir(stream));
  EXPECT_EQ(nullptr, zaq::readdir(stream));
  EXPECT_EQ(0, zaq::closedir(stream));

  struct Case {
    const char16_t* path;
    int error;
  };
  std::u16string file = dir.Wide("a");
  std::u16string missing = dir.Wide("none");
  // An empty path counts as no directory (ENOTDIR), not as a missing one (ENOENT).
  const Case cases[] = {{nullptr, EFAULT}, {u"", ENOTDIR}, {missing.c_str(), ENOENT},
                        {file.c_str(), ENOTDIR}};
  for (const Case& c : cases) {
    EXPECT_EQ(nullptr, zaq::opendir(c.path));
    EXPECT_EQ(c.error, errno);
  }
  EXPECT_EQ(nullptr, zaq::readdir(nullptr));
  EXPECT_EQ(EFAULT, errno);
}

// Owns what get_directory_file_list hands out and frees each string, then the array, through the
// default allocator that every call here passes in. A copy would free the same blocks again, so
// keep one object per call.
struct FileList {
  size_t count = 0;
  char16_t** array = nullptr;
  uint32_t result = 0;
  ~FileList() {
    if (array == nullptr) return;
    for (size_t i = 0; i < count; ++i) ZAQFree(ZAQDefaultAllocator(), array[i]);
    ZAQFree(ZAQDefaultAllocator(), array);
  }
  std::vector<std::string> Relative(const std::string& base) const {
    std::vector<std::string> out;
    // Cuts off the base by its UTF-8 length, so entries must start with exactly that text; what
    // remains keeps its leading backslash, as in "\\a.lua".
    for (size_t i = 0; i < count; ++i) out.push_back(ZAQToUtf8(array[i]).substr(base.size()));
    return out;
  }
};

// Files of a subdirectory come right after the entries read before it.
TEST(DirectoryFileList, DepthFirstInNameOrder) {
  TempDir dir;
  Touch(dir.File("a.lua"));
  Touch(dir.File("m.txt"));
  std::filesystem::create_directories(dir.File("k/deep"));
  Touch(dir.File("k/inner.lua"));
  Touch(dir.File("k/deep/last.lua"));
  Touch(dir.File("z.lua"));
  // The link points back at the top directory, so following it would never end.
  std::filesystem::create_directory_symlink(dir.path(), dir.File("k/loop"));

  FileList all;
  all.result = get_directory_file_list(ZAQDefaultAllocator(), ZAQToUtf16(dir.path()).c_str(),
                                       &all.count, &all.array, nullptr);
  ASSERT_EQ(0u, all.result);
  EXPECT_EQ((std::vector<std::string>{"\\a.lua", "\\k\\deep\\last.lua", "\\k\\inner.lua",
                                      "\\m.txt", "\\z.lua"}),
            all.Relative(dir.path()))
      << "a link back up the tree is not followed";
  ASSERT_NE(nullptr, all.array);
  // The array has one slot more than count, holding null: with five files, array[5].
  EXPECT_EQ(nullptr, all.array[all.count]);

  FileList lua;
  // The trailing slash checks that a path may end in a separator. The suffix drops m.txt and keeps
  // the other four, at whatever depth they lie.
  lua.result = get_directory_file_list(ZAQDefaultAllocator(), ZAQToUtf16(dir.path() + "/").c_str(),
                                       &lua.count, &lua.array, u".lua");
  ASSERT_EQ(0u, lua.result);
  EXPECT_EQ(4u, lua.count);

  // A suffix longer than a file name must not be compared from before the name's start. No match
  // is still success, with a null array and not an empty one.
  FileList none;
  none.result = get_directory_file_list(ZAQDefaultAllocator(), ZAQToUtf16(dir.path()).c_str(),
                                        &none.count, &none.array, u"/a/much/longer/suffix.lua");
  EXPECT_EQ(0u, none.result);
  EXPECT_EQ(0u, none.count);
  EXPECT_EQ(nullptr, none.array);
}

// Names that are no UTF-8 are listed, stay apart from each other and open again.
TEST(DirectoryFileList, NamesThatAreNotUtf8) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("d\xFF"));
  // The two caf names differ only in a byte that is not valid UTF-8; if both bytes became U+FFFD,
  // the names would be the same.
  for (const char* name : {"caf\xE9.txt", "caf\xE8.txt", "d\xFF/x\xC3.lua", "ok.txt"}) {
    TempDir::Write(dir.File(name), {static_cast<uint8_t>(name[3])});
  }
  FileList all;
  ASSERT_EQ(0u, get_directory_file_list(ZAQDefaultAllocator(), ZAQToUtf16(dir.path()).c_str(),
                                        &all.count, &all.array, nullptr));
  ASSERT_EQ(4u, all.count);
  std::vector<std::u16string> seen;
  for (size_t i = 0; i < all.count; ++i) {
    SimpleFile file(ZAQDefaultAllocator());
    // Opening the listed path shows that the wide name leads back to the exact bytes on disk.
    ASSERT_EQ(0, file.Open(all.array[i], 0x0, 0)) << "entry " << i;
    uint8_t byte = 0;
    EXPECT_EQ(1, file.Read(&byte, 1));
    seen.push_back(all.array[i]);
  }
  std::sort(seen.begin(), seen.end());
  // Sorting brings equal names together, so finding no equal neighbours means that all four
  // differ.
  EXPECT_EQ(seen.end(), std::adjacent_find(seen.begin(), seen.end()));
}

TEST(DirectoryFileList, EmptyMissingAndInvalid) {
  TempDir dir;
  FileList empty;
  EXPECT_EQ(0u, get_directory_file_list(ZAQDefaultAllocator(), ZAQToUtf16(dir.path()).c_str(),
                                        &empty.count, &empty.array, nullptr));
  EXPECT_EQ(0u, empty.count);
  EXPECT_EQ(nullptr, empty.array);

  // The capture has to exist before the call that logs.
  LogCapture log(ZAQ_LOG_ERROR);
  FileList missing;
  // A directory that cannot be opened gives 4 and a log line, while the null path below gives 1.
  EXPECT_EQ(4u, get_directory_file_list(ZAQDefaultAllocator(), dir.Wide("nope").c_str(),
                                        &missing.count, &missing.array, nullptr));
  EXPECT_EQ(nullptr, missing.array);
  bool logged = false;
  for (const CapturedLine& line : log.lines()) {
    if (line.text.find(u"Error opening directory") != std::u16string::npos) logged = true;
  }
  EXPECT_TRUE(logged);

  FileList null_path;
  EXPECT_EQ(1u, get_directory_file_list(ZAQDefaultAllocator(), nullptr, &null_path.count,
                                        &null_path.array, nullptr));
  // The iterator reports a null path from its constructor, so it throws instead of returning a
  // code.
  EXPECT_THROW(DirectoryIterator(nullptr, u"/"), ZAQErrorException);
}

TEST(MakeDirectoryPath, CreatesParentsAndReportsWhatIsThere) {
  TempDir dir;
  // Both separators are mixed and one ends the path; each must split it into the same three
  // levels.
  const std::u16string nested = dir.Wide("one\\two/three/");
  EXPECT_EQ(0u, MakeDirectoryPath(ZAQDefaultAllocator(), nested.c_str()));
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("one/two/three")));
  // A directory that is already there counts as success, so repeating the call is harmless.
  EXPECT_EQ(0u, MakeDirectoryPath(ZAQDefaultAllocator(), nested.c_str())) << "existing";
  EXPECT_EQ(5u, MakeDirectoryPath(ZAQDefaultAllocator(), u""));
  Touch(dir.File("file"));
  EXPECT_EQ(5u, MakeDirectoryPath(ZAQDefaultAllocator(), dir.Wide("file").c_str()))
      << "a file in the way is no directory";
  // Here the file stands where a parent directory is needed, and the result is the same 5.
  EXPECT_EQ(5u, MakeDirectoryPath(ZAQDefaultAllocator(), dir.Wide("file/below").c_str()));
}

}  // namespace
