// Attachments and archive members as byte streams, and the reading of an archive held in
// memory member by member through libarchive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zaq/interface.h"

struct archive;

namespace mime {

class Stream : public INonCopyable {
 public:
  ~Stream() override = default;
  virtual const void* GetData() const = 0;  // 1
  virtual uint64_t GetSize() const = 0;     // 2
};

// The decoded body of a part with a file name; the bytes belong to the MIME entity.
class Attachment : public Stream {
 public:
  Attachment(const void* data, uint64_t size, std::string name)
      : data_(data), size_(size), name_(std::move(name)) {}
  ~Attachment() override = default;
  const void* GetData() const override { return data_; }
  uint64_t GetSize() const override { return size_; }
  virtual std::string GetName() const { return name_; }  // 3

 private:
  const void* data_;
  uint64_t size_;
  std::string name_;
};

// One regular file of an archive, its bytes copied out.
class File : public Stream {
 public:
  File(std::string data, std::string path, bool cut = false)
      : data_(std::move(data)), path_(std::move(path)), cut_(cut) {}
  ~File() override = default;
  const void* GetData() const override { return data_.data(); }
  uint64_t GetSize() const override { return data_.size(); }
  virtual std::string GetPath() const { return path_; }  // 3
  // The data ends early: a read error or a size limit stopped it.
  bool IsCut() const { return cut_; }

 private:
  std::string data_;
  std::string path_;
  bool cut_;
};

// Bounds on the bytes read into memory, so that an archive bomb cannot exhaust it.
constexpr uint64_t kDefaultArchiveMemberLimit = 32ull << 20;   // one member
constexpr uint64_t kDefaultArchiveTotalLimit = 128ull << 20;   // all members of one archive

// Bytes decompressed in all, kept or passed over (members skipped, headers, the rest of a
// cut member): what a small, highly compressed archive costs in time.
constexpr uint64_t kDefaultArchiveProcessedLimit = 256ull << 20;
// The same over every archive the rules walk in one message: they may open one archive
// after another (or one again and again), each within the limit above.
constexpr uint64_t kDefaultMessageArchiveProcessedLimit = 512ull << 20;

struct ArchiveLimits {
  uint64_t member_bytes = kDefaultArchiveMemberLimit;
  uint64_t total_bytes = kDefaultArchiveTotalLimit;
  uint64_t processed_bytes = kDefaultArchiveProcessedLimit;
  // The check's time limit (for example CheckTimeout::IsExpired), asked between blocks;
  // null: none.
  bool (*expired)(void* context) = nullptr;
  void* expired_context = nullptr;
  // The memory budget the kept member bytes are charged to (the rules' state, for one):
  // charge answers false when they do not fit, and what was charged is released with the
  // archive. Null: none.
  bool (*charge)(void* context, uint64_t bytes) = nullptr;
  void (*release)(void* context, uint64_t bytes) = nullptr;
  void* memory_context = nullptr;
  // Bytes decompressed by all the archives of one message: each adds what it decompresses to
  // the counter (which outlives them) and stops once it passes message_processed_bytes.
  // Null: none.
  uint64_t* message_processed = nullptr;
  uint64_t message_processed_bytes = kDefaultMessageArchiveProcessedLimit;
};

// Error texts of the member reads (libarchive gives its own for the rest).
inline constexpr const char kArchiveMemberTooLarge[] = "archive member exceeds the size limit";
inline constexpr const char kArchiveTotalTooLarge[] = "archive members exceed the total size limit";
inline constexpr const char kArchiveReadFailed[] = "archive member read failed";
inline constexpr const char kArchiveProcessedTooLarge[] =
    "archive decompresses to more than the limit";
inline constexpr const char kArchiveMessageProcessedTooLarge[] =
    "archives of the message decompress to more than the limit";
inline constexpr const char kArchiveTimeLimit[] = "archive reading stopped at the time limit";
inline constexpr const char kArchiveMemoryBudget[] = "archive members exceed the memory budget";

// The names of the filters archives are read with: only those libarchive decodes in its own
// process, never one that runs an outside program on attachment bytes.
const std::vector<std::string>& InProcessArchiveFilters();

// Reads the regular files of an archive in any format libarchive knows, through the filters
// it decodes in-process. The stream's bytes must outlive the archive.
class Archive : public INonCopyable {
 public:
  explicit Archive(const Stream& stream, ArchiveLimits limits = {});
  ~Archive() override;

  // The next regular file, or null: at the end with a null error, otherwise with the
  // archive's error text. A member whose data stopped early (read error, size limit) is
  // returned cut, with the error text set. Members live as long as the archive.
  File* NextFile(bool skip_data, const char** error);

  uint64_t BytesRead() const { return total_read_; }
  // A limit (size, memory budget, decompressed bytes, time) stopped the walk or cut a member:
  // what the archive holds was not all given out.
  bool IsCut() const { return limited_; }
  // Bytes decompressed so far, kept or passed over.
  uint64_t BytesProcessed() const;

 private:
  // False (the archive failed with the error text) past the processed bytes or the time.
  bool WithinBounds();
  // Reads the rest of the current entry's data and drops it, within bounds.
  bool Drain();

  std::shared_ptr<::archive> reader_;
  std::vector<std::shared_ptr<File>> members_;
  ArchiveLimits limits_;
  uint64_t total_read_ = 0;
  uint64_t charged_ = 0;         // of total_read_, charged to the limits' budget
  uint64_t data_processed_ = 0;  // member data read, kept or dropped
  uint64_t counted_ = 0;         // of BytesProcessed(), added to the message's counter
  bool open_ = false;
  bool failed_ = false;
  bool limited_ = false;
  bool started_ = false;  // a header was read: its data is passed over before the next
  std::string error_;
};

}  // namespace mime
