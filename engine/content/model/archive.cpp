#include "engine/content/model/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>

namespace mime {

namespace {

constexpr size_t kReadBlock = 16 * 1024;

struct FilterRow {
  const char* name;
  int (*enable)(::archive*);
};
// Filters libarchive may decode itself; each is used only where this build of libarchive
// does so (it answers ARCHIVE_WARN when it would run an outside program instead). grzip and
// lrzip are always outside programs and are not listed.
constexpr FilterRow kFilters[] = {
    {"bzip2", archive_read_support_filter_bzip2}, {"compress", archive_read_support_filter_compress},
    {"gzip", archive_read_support_filter_gzip},   {"lz4", archive_read_support_filter_lz4},
    {"lzip", archive_read_support_filter_lzip},   {"lzma", archive_read_support_filter_lzma},
    {"lzop", archive_read_support_filter_lzop},   {"rpm", archive_read_support_filter_rpm},
    {"uu", archive_read_support_filter_uu},       {"xz", archive_read_support_filter_xz},
    {"zstd", archive_read_support_filter_zstd},
};

const std::vector<const FilterRow*>& InProcessRows() {
  static const std::vector<const FilterRow*> rows = [] {
    std::vector<const FilterRow*> out;
    for (const FilterRow& row : kFilters) {
      ::archive* probe = archive_read_new();
      if (probe == nullptr) continue;
      if (row.enable(probe) == ARCHIVE_OK) out.push_back(&row);
      archive_read_free(probe);
    }
    return out;
  }();
  return rows;
}

}  // namespace

const std::vector<std::string>& InProcessArchiveFilters() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const FilterRow* row : InProcessRows()) out.emplace_back(row->name);
    return out;
  }();
  return names;
}

Archive::Archive(const Stream& stream, ArchiveLimits limits) : limits_(limits) {
  ::archive* reader = archive_read_new();
  if (reader == nullptr) return;
  reader_.reset(reader, [](::archive* a) { archive_read_free(a); });
  archive_read_support_format_all(reader);
  for (const FilterRow* row : InProcessRows()) row->enable(reader);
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

Archive::~Archive() {
  if (charged_ != 0 && limits_.release != nullptr) limits_.release(limits_.memory_context, charged_);
}

uint64_t Archive::BytesProcessed() const {
  if (!reader_) return data_processed_;
  // What the filters decompressed (headers included), or the member data read when a format
  // decompresses inside itself.
  const la_int64_t filtered = archive_filter_bytes(reader_.get(), 0);
  const uint64_t f = filtered > 0 ? static_cast<uint64_t>(filtered) : 0;
  return std::max(f, data_processed_);
}

bool Archive::WithinBounds() {
  const char* stop = nullptr;
  const uint64_t processed = BytesProcessed();
  uint64_t* message = limits_.message_processed;
  if (message != nullptr && processed > counted_) {
    *message += processed - counted_;
    counted_ = processed;
  }
  if (processed > limits_.processed_bytes) {
    stop = kArchiveProcessedTooLarge;
  } else if (message != nullptr && *message > limits_.message_processed_bytes) {
    stop = kArchiveMessageProcessedTooLarge;
  } else if (limits_.expired != nullptr && limits_.expired(limits_.expired_context)) {
    stop = kArchiveTimeLimit;
  }
  if (stop == nullptr) return true;
  error_ = stop;
  failed_ = true;
  limited_ = true;
  return false;
}

bool Archive::Drain() {
  char block[kReadBlock];
  for (;;) {
    if (!WithinBounds()) return false;
    const la_ssize_t got = archive_read_data(reader_.get(), block, sizeof block);
    if (got <= 0) return true;  // an error shows again at the next header
    data_processed_ += static_cast<uint64_t>(got);
  }
}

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
    // The data of the entry before, read or not, is passed over within bounds: libarchive
    // would decompress it without any.
    if (started_ && !Drain()) {
      *out = error_.c_str();
      return nullptr;
    }
    started_ = true;
    if (!WithinBounds()) {
      *out = error_.c_str();
      return nullptr;
    }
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
  if (!skip_data) {
    char block[kReadBlock];
    for (;;) {
      if (!WithinBounds()) {
        cut = error_.c_str();
        break;
      }
      const la_ssize_t got = archive_read_data(reader, block, sizeof block);
      if (got == 0) break;
      if (got < 0) {
        const char* text = archive_error_string(reader);
        error_ = text != nullptr ? text : kArchiveReadFailed;
        cut = error_.c_str();
        break;
      }
      const uint64_t n = static_cast<uint64_t>(got);
      data_processed_ += n;
      const uint64_t member_room = limits_.member_bytes - std::min<uint64_t>(data.size(), limits_.member_bytes);
      const uint64_t total_room = limits_.total_bytes - std::min(total_read_, limits_.total_bytes);
      const uint64_t take = std::min({n, member_room, total_room});
      if (take != 0 && limits_.charge != nullptr) {
        if (!limits_.charge(limits_.memory_context, take)) {
          // Nothing more can be kept: the walk ends here rather than pass over the rest.
          error_ = kArchiveMemoryBudget;
          failed_ = true;
          cut = kArchiveMemoryBudget;
          limited_ = true;
          break;
        }
        charged_ += take;
      }
      data.append(block, static_cast<size_t>(take));
      total_read_ += take;
      if (take < n) {
        cut = take == member_room && member_room < total_room ? kArchiveMemberTooLarge
                                                              : kArchiveTotalTooLarge;
        limited_ = true;
        break;
      }
    }
  }
  members_.push_back(std::make_shared<File>(std::move(data), std::move(path), cut != nullptr));
  *out = cut;
  return members_.back().get();
}

}  // namespace mime
