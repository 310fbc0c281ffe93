#include "engine/content/model/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>

namespace mime {

namespace {
constexpr size_t kReadBlock = 512;
}  // namespace

Archive::Archive(const Stream& stream, ArchiveLimits limits) : limits_(limits) {
  ::archive* reader = archive_read_new();
  if (reader == nullptr) return;
  reader_.reset(reader, [](::archive* a) { archive_read_free(a); });
  archive_read_support_format_all(reader);
  archive_read_support_filter_all(reader);
  // An empty block has no format; libarchive refuses a null pointer, so give it a byte.
  static const char kEmpty = 0;
  const void* data = stream.GetData() != nullptr ? stream.GetData() : &kEmpty;
  open_ = archive_read_open_memory(reader, data, static_cast<size_t>(stream.GetSize())) ==
          ARCHIVE_OK;
  if (!open_) {
    const char* text = archive_error_string(reader);
    error_ = text != nullptr ? text : "archive cannot be opened";
  }
}

Archive::~Archive() = default;

File* Archive::NextFile(bool skip_data, const char** error) {
  const char* ignored = nullptr;
  const char** out = error != nullptr ? error : &ignored;
  *out = nullptr;
  if (!reader_) {
    error_ = "no memory for the archive reader";
    *out = error_.c_str();
    return nullptr;
  }
  if (!open_ || failed_) {
    *out = error_.c_str();
    return nullptr;
  }
  ::archive* reader = reader_.get();
  archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) return nullptr;
    // A warning still gives a usable header.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      const char* text = archive_error_string(reader);
      error_ = text != nullptr ? text : "archive read failed";
      failed_ = true;
      *out = error_.c_str();
      return nullptr;
    }
    if (archive_entry_filetype(entry) == AE_IFREG) break;
  }
  const char* name = archive_entry_pathname(entry);
  std::string path = name != nullptr ? name : "";
  std::string data;
  const char* cut = nullptr;
  if (skip_data) {
    archive_read_data_skip(reader);
  } else {
    char block[kReadBlock];
    for (;;) {
      const la_ssize_t got = archive_read_data(reader, block, sizeof block);
      if (got == 0) break;
      if (got < 0) {
        const char* text = archive_error_string(reader);
        error_ = text != nullptr ? text : kArchiveReadFailed;
        cut = error_.c_str();
        break;
      }
      const uint64_t n = static_cast<uint64_t>(got);
      const uint64_t member_room = limits_.member_bytes - std::min<uint64_t>(data.size(), limits_.member_bytes);
      const uint64_t total_room = limits_.total_bytes - std::min(total_read_, limits_.total_bytes);
      const uint64_t take = std::min({n, member_room, total_room});
      data.append(block, static_cast<size_t>(take));
      total_read_ += take;
      if (take < n) {
        cut = take == member_room && member_room < total_room ? kArchiveMemberTooLarge
                                                              : kArchiveTotalTooLarge;
        break;
      }
    }
  }
  members_.push_back(std::make_shared<File>(std::move(data), std::move(path), cut != nullptr));
  *out = cut;
  return members_.back().get();
}

}  // namespace mime
