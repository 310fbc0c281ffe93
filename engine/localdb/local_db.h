// The local message store: the shingle sets of messages the host has marked, so that the
// rules can recognise a new message as a near copy of one of them. It keeps no message text,
// only each message's shingle sets under keys that name the message, in section 0x700000 of
// its own storage file, read at Open and written back at Close. One store is shared by all
// sessions of a rule database behind a reader-writer lock.
//
// Several stores may hold one file (the databases of a base reload, worker processes). Each
// reads and writes it only under the file's exclusive lock, and Close merges: what the file
// holds now, less the messages this store removed since Open, plus the ones it added. A number
// the store gave that another holder gave meanwhile too is replaced by a free one.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/core/memory.h"
#include "foundation/sync/rwlock.h"
#include "zaq/filtration.h"
#include "zaq/interface.h"
#include "zaq/serialize.h"

class ContentInterpreter;
struct fstorage;
struct fstorage_section;

namespace zaq_engine {
namespace local_db {

constexpr uint32_t kLocalDbSectionId = 0x700000;
// The out identifier when nothing was stored or found.
constexpr uint64_t kNoMime = ~0ull;

using ShingleValues = std::vector<uint32_t, StdAllocator<uint32_t>>;
using ShingleSetList = std::vector<ShingleValues, StdAllocator<ShingleValues>>;

// Microseconds since 1970; false when the clock cannot be read.
using ClockFunction = bool (*)(void* context, uint64_t* microseconds);

// One distinct shingle set and the messages that contributed it.
class InnerShingles : public ISerialize {
 public:
  class MimeKey : public ISerialize {
   public:
    static constexpr int64_t kSize = 24;
    MimeKey() = default;
    MimeKey(uint64_t id, uint64_t time, uint64_t count) : id(id), time(time), count(count) {}
    int64_t Serialize(void* buffer) override;
    int64_t Deserialize(const void* buffer, uint64_t length) override;
    int64_t SerializedSize() override { return kSize; }
    bool IsValid() override { return id != 0 && time != 0 && count != 0; }

    uint64_t id = 0;     // from 1 upwards
    uint64_t time = 0;   // of the addition, microseconds since 1970
    uint64_t count = 0;  // how many of the message's sets went into this record
  };
  using KeyList = std::vector<MimeKey, StdAllocator<MimeKey>>;

  explicit InnerShingles(const ZAQAllocator* allocator)
      : keys(StdAllocator<MimeKey>(allocator)), values(StdAllocator<uint32_t>(allocator)) {}

  int64_t Serialize(void* buffer) override;
  int64_t Deserialize(const void* buffer, uint64_t length) override;
  int64_t SerializedSize() override {
    return 8 + MimeKey::kSize * static_cast<int64_t>(keys.size()) + 4 * static_cast<int64_t>(values.size());
  }
  bool IsValid() override { return !keys.empty() || !values.empty(); }

  KeyList keys;
  ShingleValues values;  // ascending
};

class LocalDb : public AbstractInterfaceImpl {
 public:
  // Throws ZAQErrorException 3 when the lock cannot be made.
  LocalDb(const ZAQAllocator* allocator, LoaderContext* context);
  ~LocalDb() override;
  LocalDb(const LocalDb&) = delete;
  LocalDb& operator=(const LocalDb&) = delete;

  virtual void SetMimesLimit(uint64_t limit);
  virtual uint64_t GetMimesLimit() const { return limit_; }
  virtual void SetLifetime(uint64_t seconds);
  virtual uint64_t GetLifetime() const { return lifetime_; }
  virtual void SetMatchThreshold(int32_t percent);
  virtual int32_t GetMatchThreshold() const { return threshold_; }
  virtual uint32_t AddMime(const unsigned char* data, uint64_t size, uint64_t* id);
  virtual uint32_t RemoveMime(uint64_t id);
  virtual uint32_t Search(const ShingleSetList& sets, uint64_t* id);
  virtual uint32_t SearchMime(ContentInterpreter* message, uint64_t* id);
  virtual uint32_t SearchMimeData(const unsigned char* data, uint64_t size, uint64_t* id);
  virtual uint32_t Open(const char16_t* path);
  virtual uint32_t Close();
  virtual uint32_t RemoveMimeUnlocked(uint64_t id);

  // The handle messages are parsed with; set before the store is used.
  void SetContentFilter(content_filter* filter) { filter_ = filter; }
  // A filter the store owns from now on, over a storage clone of its own: both are released
  // by Close.
  void AttachContentFilter(content_filter* filter, fstorage* clone, CFLibraryInterface* owner);
  bool HasContentFilter() const { return filter_ != nullptr; }
  // Stores a message under the identifier the host names it by (0: the next one of the
  // store's own): 0, or the parser's or builder's code.
  uint32_t AddMimeAs(const unsigned char* data, uint64_t size, uint64_t id);
  // Replaces the system clock (tests); null restores it.
  void SetClock(ClockFunction clock, void* context);
  // Stores one message given as its shingle sets (what AddMime does once the message is
  // shingled): 0 with the new identifier, 1 for no set, 3 on no memory.
  uint32_t AddShingleSets(const ShingleSetList& sets, uint64_t* id, uint64_t wanted_id = 0);
  // The shingle sets of a message, outside the lock: 0, or the parser's or builder's code.
  uint32_t BuildShingleSets(const unsigned char* data, uint64_t size, ShingleSetList* sets);
  uint32_t BuildShingleSets(ContentInterpreter* message, ShingleSetList* sets);

  // For inspection: records in order, and whether a file is open.
  size_t RecordCount();
  std::vector<InnerShingles, StdAllocator<InnerShingles>> Records();
  bool IsOpen() const { return open_; }
  uint64_t LastId() const { return last_id_; }

 private:
  using RecordList = std::vector<InnerShingles, StdAllocator<InnerShingles>>;
  struct Query;
  // A key as the merge tells messages apart.
  struct Stamp {
    uint64_t id;
    uint64_t time;
    bool operator<(const Stamp& other) const {
      return id != other.id ? id < other.id : time < other.time;
    }
    bool operator==(const Stamp& other) const { return id == other.id && time == other.time; }
  };
  using StampList = std::vector<Stamp, StdAllocator<Stamp>>;

  bool Now(uint64_t* microseconds);
  void Maintain();
  uint64_t CountMessages() const;
  // Indexes of the records similar to the query at the threshold.
  void FindSimilar(const Query& query, int32_t threshold, std::vector<size_t, StdAllocator<size_t>>* found) const;
  void AddShingleSet(const ShingleValues& set, const InnerShingles::MimeKey& key);
  uint32_t CloseLocked();
  void ReleaseOwnedFilter();
  // A storage handle on the file under its exclusive lock, or null with the storage's code.
  fstorage* ConnectLocked(const char16_t* path, int* code);
  uint32_t ReadSection(fstorage_section* section, RecordList* records, uint64_t* last_id);
  // The file's records as they are to be written back; *last_id the file's last number, then
  // the merged one.
  void MergeInto(RecordList* file_records, uint64_t* last_id) const;

  RecordList records_;
  mt::ReadWriteLockHolder lock_;
  int32_t threshold_ = 100;
  uint64_t lifetime_ = 0;  // microseconds; 0: messages never expire
  uint64_t limit_ = 0;     // 0: no limit
  EngineWString path_;
  bool open_ = false;
  uint64_t last_id_ = 0;
  // Since Open: the keys the file held then (sorted), the last number then, and the numbers
  // this store gave itself.
  StampList opened_keys_;
  uint64_t opened_last_id_ = 0;
  std::vector<uint64_t, StdAllocator<uint64_t>> given_ids_;
  content_filter* filter_ = nullptr;
  fstorage* filter_storage_ = nullptr;
  CFLibraryInterface* filter_owner_ = nullptr;
  ClockFunction clock_ = nullptr;
  void* clock_context_ = nullptr;
  uint64_t last_time_ = 0;  // the last good reading, for a clock that fails
};

}  // namespace local_db
}  // namespace zaq_engine
