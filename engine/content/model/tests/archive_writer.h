// Archives written at test time with libarchive's writer.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace archive_test {

struct Entry {
  std::string path;
  std::string data;
  bool directory = false;
};

// The archive's bytes, written in the format and filter asked for.
inline std::string Write(const std::vector<Entry>& entries, int format, int filter = ARCHIVE_FILTER_NONE) {
  // Four MiB (1 << 22 is 4,194,304 bytes), allocated up front because libarchive writes into this
  // memory in place. An archive that does not fit makes a write fail, and the test with it.
  std::vector<char> buffer(1 << 22);
  size_t used = 0;
  archive* writer = archive_write_new();
  EXPECT_EQ(ARCHIVE_OK, archive_write_set_format(writer, format));
  if (filter != ARCHIVE_FILTER_NONE) {
    EXPECT_EQ(ARCHIVE_OK, archive_write_add_filter(writer, filter));
  }
  EXPECT_EQ(ARCHIVE_OK, archive_write_open_memory(writer, buffer.data(), buffer.size(), &used));
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // Set before the header goes out, since formats such as tar store the size ahead of the data.
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    EXPECT_EQ(ARCHIVE_OK, archive_write_header(writer, entry));
    if (!e.data.empty()) {
      EXPECT_EQ(static_cast<la_ssize_t>(e.data.size()),
                archive_write_data(writer, e.data.data(), e.data.size()));
    }
    archive_entry_free(entry);
  }
  // Closing writes what the format puts at its end and brings used up to date, so the result is
  // cut out of the buffer afterwards.
  EXPECT_EQ(ARCHIVE_OK, archive_write_close(writer));
  archive_write_free(writer);
  return std::string(buffer.data(), used);
}

}  // namespace archive_test
