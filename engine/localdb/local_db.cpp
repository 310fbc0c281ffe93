#include "engine/localdb/local_db.h"

#include <algorithm>
#include <cstring>

#include "engine/checks/shingles/shingles_builder.h"
#include "engine/content/model/content_interpreter.h"
#include "engine/mime/issue_list.h"
#include "foundation/codec/byte_order.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/fs.h"
#include "foundation/storage/fstorage.h"

namespace zaq_engine {
namespace local_db {

namespace {

// Read and write under the file's exclusive lock; an existing file, or a new one (never one
// that exists: a file another creator made meanwhile is opened, and no link is followed).
constexpr uint32_t kOpenLocked = 0x402;
constexpr uint32_t kCreateLocked = 0x502;
constexpr uint32_t kPermission = 0644;
constexpr uint32_t kInterpretSteps = 0x4F;
constexpr uint64_t kFileTimeOf1970 = 116444736000000000ull;
constexpr uint64_t kHeaderSize = 12;

using zaq::ReadLE32;
using zaq::ReadLE64;
using zaq::WriteLE32;
using zaq::WriteLE64;

[[noreturn]] void BadData() { throw ZAQErrorException(ZAQ_ERROR_INVALID_DATA); }

bool SystemClock(void*, uint64_t* microseconds) {
  const uint64_t filetime = ZAQGetSystemTimeAsFileTime();
  if (filetime < kFileTimeOf1970) return false;
  *microseconds = (filetime - kFileTimeOf1970) / 10;
  return true;
}

}  // namespace

// ---- records

int64_t InnerShingles::MimeKey::Serialize(void* buffer) {
  auto* out = static_cast<uint8_t*>(buffer);
  WriteLE64(out, id);
  WriteLE64(out + 8, time);
  WriteLE64(out + 16, count);
  return kSize;
}

int64_t InnerShingles::MimeKey::Deserialize(const void* buffer, uint64_t length) {
  if (buffer == nullptr || length < static_cast<uint64_t>(kSize)) BadData();
  const auto* in = static_cast<const uint8_t*>(buffer);
  id = ReadLE64(in);
  time = ReadLE64(in + 8);
  count = ReadLE64(in + 16);
  return kSize;
}

int64_t InnerShingles::Serialize(void* buffer) {
  auto* out = static_cast<uint8_t*>(buffer);
  WriteLE32(out, static_cast<uint32_t>(keys.size()));
  out += 4;
  for (MimeKey& key : keys) out += key.Serialize(out);
  WriteLE32(out, static_cast<uint32_t>(values.size()));
  out += 4;
  for (uint32_t v : values) {
    WriteLE32(out, v);
    out += 4;
  }
  return SerializedSize();
}

int64_t InnerShingles::Deserialize(const void* buffer, uint64_t length) {
  if (buffer == nullptr || length < 4) BadData();
  const auto* in = static_cast<const uint8_t*>(buffer);
  // Both counts are checked against the bytes there before anything is allocated for them.
  const uint64_t key_count = ReadLE32(in);
  const uint64_t keys_end = 4 + key_count * MimeKey::kSize;
  if (keys_end + 4 > length) BadData();
  const uint64_t value_count = ReadLE32(in + keys_end);
  const uint64_t end = keys_end + 4 + value_count * 4;
  if (end > length) BadData();
  KeyList read_keys(keys.get_allocator());
  ShingleValues read_values(values.get_allocator());
  try {
    read_keys.resize(key_count);
    read_values.resize(value_count);
  } catch (const std::bad_alloc&) {
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
  for (uint64_t i = 0; i < key_count; ++i) {
    read_keys[i].Deserialize(in + 4 + i * MimeKey::kSize, MimeKey::kSize);
  }
  for (uint64_t i = 0; i < value_count; ++i) read_values[i] = ReadLE32(in + keys_end + 4 + i * 4);
  // The search walks the values in order; a file that lost it must not make it miss.
  if (!std::is_sorted(read_values.begin(), read_values.end())) {
    std::sort(read_values.begin(), read_values.end());
  }
  keys.swap(read_keys);
  values.swap(read_values);
  return static_cast<int64_t>(end);
}

// ---- the store

struct LocalDb::Query {
  ShingleValues values;  // ascending
};

LocalDb::LocalDb(const ZAQAllocator* allocator, LoaderContext* context)
    : AbstractInterfaceImpl(ZAQResolveAllocator(allocator), context),
      records_(StdAllocator<InnerShingles>(allocator_)),
      lock_(allocator_),
      path_(StdAllocator<char16_t>(allocator_)),
      opened_keys_(StdAllocator<Stamp>(allocator_)),
      given_ids_(StdAllocator<uint64_t>(allocator_)) {}

LocalDb::~LocalDb() { Close(); }

void LocalDb::SetClock(ClockFunction clock, void* context) {
  mt::WriteSLock guard(lock_);
  clock_ = clock;
  clock_context_ = context;
}

void LocalDb::SetMimesLimit(uint64_t limit) {
  mt::WriteSLock guard(lock_);
  limit_ = limit;
}

void LocalDb::SetLifetime(uint64_t seconds) {
  mt::WriteSLock guard(lock_);
  // A lifetime past what microseconds can count is no lifetime that ever ends.
  lifetime_ = seconds > UINT64_MAX / 1000000u ? UINT64_MAX : seconds * 1000000u;
}

void LocalDb::SetMatchThreshold(int32_t percent) {
  mt::WriteSLock guard(lock_);
  threshold_ = percent;
}

bool LocalDb::Now(uint64_t* microseconds) {
  const bool ok = clock_ != nullptr ? clock_(clock_context_, microseconds)
                                    : SystemClock(nullptr, microseconds);
  if (!ok) {
    ZAQLogError(u"ZAQCheckMime: gettimeofday failed");
    return false;
  }
  return true;
}

size_t LocalDb::RecordCount() {
  mt::ReadSLock guard(lock_);
  return records_.size();
}

std::vector<InnerShingles, StdAllocator<InnerShingles>> LocalDb::Records() {
  mt::ReadSLock guard(lock_);
  return records_;
}

uint64_t LocalDb::CountMessages() const {
  std::vector<uint64_t, StdAllocator<uint64_t>> ids{StdAllocator<uint64_t>(allocator_)};
  try {
    for (const InnerShingles& r : records_) {
      for (const auto& key : r.keys) ids.push_back(key.id);
    }
  } catch (const std::bad_alloc&) {
    return 0;  // no count, no clearing: nothing is lost for want of memory
  }
  std::sort(ids.begin(), ids.end());
  return static_cast<uint64_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
}

void LocalDb::Maintain() {
  uint64_t now = 0;
  bool have_time = false;
  uint64_t count = 0;
  {
    mt::ReadSLock guard(lock_);
    if (records_.empty() || (limit_ == 0 && lifetime_ == 0)) return;
    have_time = Now(&now);
    if (limit_ != 0) count = CountMessages();
    bool go = (limit_ != 0 && count >= limit_) || lifetime_ == 0;
    if (!go && have_time && !records_.front().keys.empty()) {
      const uint64_t first = records_.front().keys.front().time;
      go = now >= first && now - first >= lifetime_;
    }
    if (!go) return;
  }
  mt::WriteSLock guard(lock_);
  if (lifetime_ != 0 && have_time) {
    for (InnerShingles& r : records_) {
      auto old = [&](const InnerShingles::MimeKey& key) {
        if (key.time > now || now - key.time <= lifetime_) return false;
        ZAQLogInfo(u"Removing oldest mime from base. Mime id = %llu.", key.id);
        return true;
      };
      r.keys.erase(std::remove_if(r.keys.begin(), r.keys.end(), old), r.keys.end());
    }
    records_.erase(std::remove_if(records_.begin(), records_.end(),
                                  [](const InnerShingles& r) { return r.keys.empty(); }),
                   records_.end());
  }
  if (limit_ != 0 && count >= limit_) {
    ZAQLogInfo(u"Too many mimes in base. List will be cleared. Mimes in database:%d, mimes limit:%d",
               static_cast<int32_t>(count), static_cast<int32_t>(limit_));
    records_.clear();
  }
}

void LocalDb::FindSimilar(const Query& query, int32_t threshold,
                          std::vector<size_t, StdAllocator<size_t>>* found) const {
  const uint64_t q_size = query.values.size();
  // Negative thresholds allow more misses than there are values, as unsigned arithmetic would.
  const uint64_t allowed =
      threshold >= 100 ? 0 : q_size * static_cast<uint64_t>(100 - static_cast<int64_t>(threshold)) / 100;
  const uint32_t* q = query.values.data();
  for (size_t i = 0; i < records_.size(); ++i) {
    const ShingleValues& values = records_[i].values;
    const uint64_t r_size = values.size();
    const uint64_t low = std::min(q_size, r_size);
    const uint64_t high = std::max(q_size, r_size);
    if (high != 0 && static_cast<double>(low) * 100.0 / static_cast<double>(high) < threshold) continue;
    // Both sides ascending: one merge counts the query values that find no partner of their
    // own in the record, which is what searching and removing each in turn would count.
    const uint32_t* r = values.data();
    uint64_t a = 0;
    uint64_t b = 0;
    uint64_t misses = 0;
    while (a < q_size && misses <= allowed) {
      if (b == r_size || q[a] < r[b]) {
        ++misses;
        ++a;
      } else if (r[b] < q[a]) {
        ++b;
      } else {
        ++a;
        ++b;
      }
    }
    if (misses <= allowed) found->push_back(i);
  }
}

void LocalDb::AddShingleSet(const ShingleValues& set, const InnerShingles::MimeKey& key) {
  Query query{set};
  std::vector<size_t, StdAllocator<size_t>> found{StdAllocator<size_t>(allocator_)};
  FindSimilar(query, 100, &found);
  if (!found.empty()) {
    InnerShingles& r = records_[found.front()];
    for (auto& k : r.keys) {
      if (k.id == key.id && k.time == key.time) {
        ++k.count;
        return;
      }
    }
    r.keys.push_back(key);
    return;
  }
  InnerShingles record(allocator_);
  record.keys.push_back(key);
  record.values = set;
  records_.push_back(std::move(record));
}

uint32_t LocalDb::AddShingleSets(const ShingleSetList& sets, uint64_t* id, uint64_t wanted_id) {
  if (id != nullptr) *id = kNoMime;
  if (sets.empty()) return 0;
  ShingleSetList sorted{sets.get_allocator()};
  try {
    sorted = sets;
    for (ShingleValues& s : sorted) std::sort(s.begin(), s.end());
  } catch (const std::bad_alloc&) {
    return ZAQ_ERROR_NO_MEMORY;
  }
  InnerShingles::MimeKey key;
  uint64_t now = 0;
  {
    mt::WriteSLock guard(lock_);
    if (wanted_id != 0) {
      key.id = wanted_id;
      last_id_ = std::max(last_id_, wanted_id);
    } else {
      try {
        // Close renumbers these when another holder of the file gave the same ones.
        if (open_) given_ids_.push_back(last_id_ + 1);
      } catch (const std::bad_alloc&) {
        return ZAQ_ERROR_NO_MEMORY;
      }
      key.id = ++last_id_;
    }
    if (Now(&now)) {
      last_time_ = now;
    } else {
      // The last good reading keeps the key valid and the upkeep's order.
      now = last_time_ != 0 ? last_time_ : 1;
    }
  }
  key.time = now;
  key.count = 1;
  Maintain();
  for (const ShingleValues& s : sorted) {
    mt::WriteSLock guard(lock_);
    try {
      AddShingleSet(s, key);
    } catch (const std::bad_alloc&) {
      // A message stored in part could never be found; what went in comes out again.
      RemoveMimeUnlocked(key.id);
      return ZAQ_ERROR_NO_MEMORY;
    }
  }
  if (id != nullptr) *id = key.id;
  return 0;
}

uint32_t LocalDb::BuildShingleSets(ContentInterpreter* message, ShingleSetList* sets) {
  uint32_t code = 0;
  try {
    for (ContentEntity* e = message->get_root_entity(); e != nullptr; e = message->get_next_entity(e)) {
      const int r = message->interpret_entity(e, kInterpretSteps);
      if (r != 0 && code == 0) code = static_cast<uint32_t>(r);
    }
    if (code == 0) {
      KWYShinglesBuilder builder(allocator_, context_);
      builder.SetContentInterpreter(message);
      code = static_cast<uint32_t>(builder.MakeShinglesFromMIME(0, kShortShinglesOnly));
      for (uint64_t i = 0; code == 0 && i < builder.count(); ++i) {
        const KWY2_shingles& item = builder.items()[i];
        ShingleValues values{StdAllocator<uint32_t>(allocator_)};
        values.reserve(static_cast<size_t>(item.sh.num + item.shs.num));
        for (int j = 0; j < item.sh.num; ++j) values.push_back(item.sh.sarr[j].hv);
        for (int j = 0; j < item.shs.num; ++j) values.push_back(item.shs.sarr[j].hv);
        sets->push_back(std::move(values));
      }
    }
  } catch (const ZAQErrorException& e) {
    code = static_cast<uint32_t>(e.code());
  } catch (const std::bad_alloc&) {
    code = ZAQ_ERROR_NO_MEMORY;
  }
  if (code != 0) {
    ZAQLogError(u"AddMimeToSearchStruct failed. Error code: %d", code);
    sets->clear();
  }
  return code;
}

uint32_t LocalDb::BuildShingleSets(const unsigned char* data, uint64_t size, ShingleSetList* sets) {
  try {
    ContentInterpreter message(allocator_, context_, filter_);
    if (message.put_data(data, size, true) != 0) {
      ZAQLogError(u"%hs. Can't parse mime. Mimeparser reported for errors", "ContentInterpreter::put_data");
      message.parser().issues().log_errors();
    }
    return BuildShingleSets(&message, sets);
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"AddMimeToSearchStruct failed. Error code: %d", e.code());
    return static_cast<uint32_t>(e.code());
  } catch (const std::bad_alloc&) {
    ZAQLogError(u"AddMimeToSearchStruct failed. Error code: %d", ZAQ_ERROR_NO_MEMORY);
    return ZAQ_ERROR_NO_MEMORY;
  }
}

uint32_t LocalDb::AddMime(const unsigned char* data, uint64_t size, uint64_t* id) {
  if (id != nullptr) *id = kNoMime;
  if (data == nullptr || size == 0) return ZAQ_ERROR_INVALID_ARGUMENT;
  ShingleSetList sets{StdAllocator<ShingleValues>(allocator_)};
  const uint32_t code = BuildShingleSets(data, size, &sets);
  if (code != 0) return code;
  return AddShingleSets(sets, id);
}

uint32_t LocalDb::AddMimeAs(const unsigned char* data, uint64_t size, uint64_t id) {
  if (data == nullptr || size == 0) return ZAQ_ERROR_INVALID_ARGUMENT;
  ShingleSetList sets{StdAllocator<ShingleValues>(allocator_)};
  const uint32_t code = BuildShingleSets(data, size, &sets);
  if (code != 0) return code;
  uint64_t stored = kNoMime;
  return AddShingleSets(sets, &stored, id);
}

void LocalDb::AttachContentFilter(content_filter* filter, fstorage* clone,
                                  CFLibraryInterface* owner) {
  mt::WriteSLock guard(lock_);
  ReleaseOwnedFilter();
  filter_ = filter;
  filter_storage_ = clone;
  filter_owner_ = owner;
}

void LocalDb::ReleaseOwnedFilter() {
  if (filter_owner_ == nullptr) return;
  filter_owner_->filter_close(filter_);
  filter_ = nullptr;
  filter_owner_ = nullptr;
  if (filter_storage_ != nullptr) {
    fstorage_close(filter_storage_);
    fstorage_destroy(filter_storage_);
    filter_storage_ = nullptr;
  }
}

uint32_t LocalDb::RemoveMime(uint64_t id) {
  mt::WriteSLock guard(lock_);
  return RemoveMimeUnlocked(id);
}

uint32_t LocalDb::RemoveMimeUnlocked(uint64_t id) {
  for (InnerShingles& r : records_) {
    auto it = std::find_if(r.keys.begin(), r.keys.end(),
                           [id](const InnerShingles::MimeKey& k) { return k.id == id; });
    if (it == r.keys.end()) continue;
    r.keys.erase(it);
    // Marks the record for removal below; a record that had no key at all stays.
    if (r.keys.empty()) r.values.clear();
  }
  records_.erase(std::remove_if(records_.begin(), records_.end(),
                                [](const InnerShingles& r) { return r.keys.empty() && r.values.empty(); }),
                 records_.end());
  return 0;
}

uint32_t LocalDb::Search(const ShingleSetList& sets, uint64_t* id) {
  if (id != nullptr) *id = kNoMime;
  if (sets.empty()) return 0;
  Maintain();
  using IndexList = std::vector<size_t, StdAllocator<size_t>>;
  try {
    std::vector<Query, StdAllocator<Query>> queries{StdAllocator<Query>(allocator_)};
    queries.reserve(sets.size());
    for (const ShingleValues& s : sets) {
      queries.push_back(Query{s});
      std::sort(queries.back().values.begin(), queries.back().values.end());
    }
    std::vector<IndexList, StdAllocator<IndexList>> matches{StdAllocator<IndexList>(allocator_)};
    matches.reserve(sets.size());
    mt::ReadSLock guard(lock_);
    for (const Query& q : queries) {
      matches.emplace_back(StdAllocator<size_t>(allocator_));
      FindSimilar(q, threshold_, &matches.back());
      if (matches.back().empty()) return 0;
    }
    const uint64_t n = sets.size();
    auto holds = [&](size_t record, uint64_t c) {
      for (const auto& k : records_[record].keys) {
        if (k.id == c) return true;
      }
      return false;
    };
    for (size_t record : matches.front()) {
      for (const auto& key : records_[record].keys) {
        const uint64_t c = key.id;
        bool in_all = true;
        for (size_t i = 1; i < matches.size() && in_all; ++i) {
          in_all = std::any_of(matches[i].begin(), matches[i].end(),
                               [&](size_t other) { return holds(other, c); });
        }
        if (!in_all) continue;
        uint64_t sum = 0;
        for (const InnerShingles& r : records_) {
          for (const auto& k : r.keys) {
            if (k.id == c) {
              sum += k.count;
              break;
            }
          }
          if (sum > n) break;
        }
        if (sum == n) {
          if (id != nullptr) *id = c;
          return 0;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return ZAQ_ERROR_NO_MEMORY;
  }
  return 0;
}

uint32_t LocalDb::SearchMime(ContentInterpreter* message, uint64_t* id) {
  if (id != nullptr) *id = kNoMime;
  {
    mt::ReadSLock guard(lock_);
    if (records_.empty()) return 0;
  }
  if (message == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  ShingleSetList sets{StdAllocator<ShingleValues>(allocator_)};
  const uint32_t code = BuildShingleSets(message, &sets);
  if (code != 0) return code;
  return Search(sets, id);
}

uint32_t LocalDb::SearchMimeData(const unsigned char* data, uint64_t size, uint64_t* id) {
  if (id != nullptr) *id = kNoMime;
  {
    mt::ReadSLock guard(lock_);
    if (records_.empty()) return 0;
  }
  if (data == nullptr || size == 0) return ZAQ_ERROR_INVALID_ARGUMENT;
  ShingleSetList sets{StdAllocator<ShingleValues>(allocator_)};
  const uint32_t code = BuildShingleSets(data, size, &sets);
  if (code != 0) return code;
  return Search(sets, id);
}

uint32_t LocalDb::ReadSection(fstorage_section* section, RecordList* records, uint64_t* last_id) {
  *last_id = 0;
  if (section == nullptr) return 0;
  const uint64_t size = fstorage_section_size(section);
  if (size == 0) return 0;
  const uint8_t* data = fstorage_section_data(section);
  if (data == nullptr || size < kHeaderSize) return ZAQ_ERROR_BASE_READ;
  const uint64_t stored_last = ReadLE64(data);
  const uint32_t count = ReadLE32(data + 8);
  RecordList read{StdAllocator<InnerShingles>(allocator_)};
  try {
    uint64_t offset = kHeaderSize;
    for (uint32_t i = 0; i < count && offset < size; ++i) {
      InnerShingles record(allocator_);
      offset += static_cast<uint64_t>(record.Deserialize(data + offset, size - offset));
      read.push_back(std::move(record));
    }
  } catch (const ZAQErrorException& e) {
    return e.code() == static_cast<int32_t>(ZAQ_ERROR_NO_MEMORY) ? ZAQ_ERROR_NO_MEMORY : ZAQ_ERROR_BASE_READ;
  } catch (const std::bad_alloc&) {
    return ZAQ_ERROR_NO_MEMORY;
  }
  records->swap(read);
  *last_id = stored_last;
  return 0;
}

fstorage* LocalDb::ConnectLocked(const char16_t* path, int* code) {
  fstorage* storage = fstorage_create(allocator_);
  if (storage == nullptr) {
    *code = FSTORAGE_ERROR_NOMEMORY;
    return nullptr;
  }
  fstorage_set_lock_wait(storage, fstorage_lock_wait_setting(context_));
  // Only a missing file is made: an existing one that cannot be opened stays as it is. A
  // store that does not exist yet is made straight away, so that its first open logs no
  // error; one made by another process in between is opened.
  int r = FSTORAGE_ERROR_OPEN;
  if (!zaq::os::PathExists(path)) {
    r = fstorage_connect(storage, path, kCreateLocked, kPermission, nullptr);
    if (r == FSTORAGE_ERROR_OPEN && zaq::os::PathExists(path)) {
      r = fstorage_connect(storage, path, kOpenLocked, kPermission, nullptr);
    }
  } else {
    r = fstorage_connect(storage, path, kOpenLocked, kPermission, nullptr);
  }
  if (r != FSTORAGE_OK) {
    *code = storage->last_error.load();
    fstorage_destroy(storage);
    return nullptr;
  }
  *code = FSTORAGE_OK;
  return storage;
}

uint32_t LocalDb::Open(const char16_t* path) {
  mt::WriteSLock guard(lock_);
  if (open_) {
    const uint32_t code = CloseLocked();
    if (code != 0) {
      ZAQLogError(u"Error while closing base. Filepath: %s", path_.c_str());
      return code;
    }
  }
  if (path == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  int storage_code = FSTORAGE_OK;
  fstorage* storage = ConnectLocked(path, &storage_code);
  if (storage == nullptr) {
    if (storage_code == FSTORAGE_ERROR_NOMEMORY) return ZAQ_ERROR_NO_MEMORY;
    ZAQLogError(u"Error while opening base. Path:%s. Error:%d(%hs)", path, storage_code,
                fstorage_error_code_text(storage_code));
    return ZAQ_ERROR_BASE_READ;
  }
  // No section yet: the store is empty, and Close makes the section.
  fstorage_section* section = fstorage_get_section(storage, kLocalDbSectionId);
  RecordList read{StdAllocator<InnerShingles>(allocator_)};
  uint64_t stored_last = 0;
  const uint32_t code = ReadSection(section, &read, &stored_last);
  // The lock is not held between Open and Close: Close merges with what others wrote.
  fstorage_destroy(storage);
  if (code != 0) {
    ZAQLogError(u"Error while opening base. Path:%s. Error:%d(%hs)", path, code, "damaged section");
    return code;
  }
  StampList opened{StdAllocator<Stamp>(allocator_)};
  try {
    for (const InnerShingles& r : read) {
      for (const auto& key : r.keys) opened.push_back({key.id, key.time});
    }
    std::sort(opened.begin(), opened.end());
    opened.erase(std::unique(opened.begin(), opened.end()), opened.end());
    path_.assign(path);
  } catch (const std::bad_alloc&) {
    path_.clear();
    return ZAQ_ERROR_NO_MEMORY;
  }
  records_.swap(read);
  // Never an identifier given before, whatever the file says.
  last_id_ = std::max(last_id_, stored_last);
  opened_keys_.swap(opened);
  opened_last_id_ = last_id_;
  given_ids_.clear();
  open_ = true;
  return 0;
}

uint32_t LocalDb::Close() {
  mt::WriteSLock guard(lock_);
  ReleaseOwnedFilter();
  return CloseLocked();
}

void LocalDb::MergeInto(RecordList* file_records, uint64_t* last_id) const {
  auto in = [](const StampList& list, const Stamp& stamp) {
    return std::binary_search(list.begin(), list.end(), stamp);
  };
  StampList held{StdAllocator<Stamp>(allocator_)};
  for (const InnerShingles& r : records_) {
    for (const auto& key : r.keys) held.push_back({key.id, key.time});
  }
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());

  // Numbers this store gave that another holder may have given too move past all of them.
  const uint64_t file_last = *last_id;
  uint64_t last = std::max(file_last, last_id_);
  std::vector<std::pair<uint64_t, uint64_t>, StdAllocator<std::pair<uint64_t, uint64_t>>> moved{
      StdAllocator<std::pair<uint64_t, uint64_t>>(allocator_)};
  if (file_last > opened_last_id_) {
    for (uint64_t id : given_ids_) moved.push_back({id, ++last});
    std::sort(moved.begin(), moved.end());
  }
  auto number = [&](uint64_t id) {
    auto it = std::lower_bound(moved.begin(), moved.end(), std::make_pair(id, uint64_t{0}));
    return it != moved.end() && it->first == id ? it->second : id;
  };
  for (const auto& [from, to] : moved) {
    ZAQLogInfo(u"Another holder of the base gave mime id %llu too. Mime id = %llu.", from, to);
  }

  // What the file held at Open and this store no longer holds, it removed.
  for (InnerShingles& r : *file_records) {
    if (r.keys.empty()) continue;
    r.keys.erase(std::remove_if(r.keys.begin(), r.keys.end(),
                                [&](const InnerShingles::MimeKey& k) {
                                  const Stamp stamp{k.id, k.time};
                                  return in(opened_keys_, stamp) && !in(held, stamp);
                                }),
                 r.keys.end());
    // Marks the record for removal; a record that had no key at all stays.
    if (r.keys.empty()) r.values.clear();
  }
  file_records->erase(std::remove_if(file_records->begin(), file_records->end(),
                                     [](const InnerShingles& r) {
                                       return r.keys.empty() && r.values.empty();
                                     }),
                      file_records->end());

  // What this store holds and the file did not at Open, it added.
  for (const InnerShingles& r : records_) {
    InnerShingles::KeyList added{StdAllocator<InnerShingles::MimeKey>(allocator_)};
    for (const auto& key : r.keys) {
      if (in(opened_keys_, {key.id, key.time})) continue;
      added.emplace_back(number(key.id), key.time, key.count);
    }
    if (added.empty()) continue;
    auto same = std::find_if(file_records->begin(), file_records->end(),
                             [&](const InnerShingles& other) { return other.values == r.values; });
    if (same == file_records->end()) {
      InnerShingles record(allocator_);
      record.keys = std::move(added);
      record.values = r.values;
      file_records->push_back(std::move(record));
      continue;
    }
    for (const auto& key : added) {
      const bool there = std::any_of(same->keys.begin(), same->keys.end(), [&](const auto& k) {
        return k.id == key.id && k.time == key.time;
      });
      if (!there) same->keys.push_back(key);
    }
  }
  *last_id = last;
}

uint32_t LocalDb::CloseLocked() {
  if (!open_) return 0;
  auto fail = [&](int storage_code, const char* text) {
    ZAQLogError(u"Error while closing base. Path:%s. Error:%d(%hs)", path_.c_str(), storage_code,
                text);
    return static_cast<uint32_t>(ZAQ_ERROR_BASE_WRITE);
  };
  int storage_code = FSTORAGE_OK;
  fstorage* storage = ConnectLocked(path_.c_str(), &storage_code);
  if (storage == nullptr) {
    if (storage_code == FSTORAGE_ERROR_NOMEMORY) return ZAQ_ERROR_NO_MEMORY;
    return fail(storage_code, fstorage_error_code_text(storage_code));
  }
  struct Release {
    fstorage* storage;
    ~Release() { fstorage_destroy(storage); }
  } release{storage};
  fstorage_section* section = fstorage_get_section(storage, kLocalDbSectionId);
  if (section == nullptr) section = fstorage_section_create(storage, kLocalDbSectionId);
  if (section == nullptr) {
    ZAQLogError(u"No section with id = %u", kLocalDbSectionId);
    return fail(storage->last_error.load(), fstorage_error_text(storage));
  }
  // What the file holds now: other holders may have written since Open.
  RecordList merged{StdAllocator<InnerShingles>(allocator_)};
  uint64_t last_id = 0;
  const uint32_t code = ReadSection(section, &merged, &last_id);
  if (code == ZAQ_ERROR_NO_MEMORY) return code;
  // A section that no longer reads is not written over: the store stays open.
  if (code != 0) return fail(static_cast<int>(code), "damaged section");
  uint64_t size = kHeaderSize;
  try {
    MergeInto(&merged, &last_id);
    for (InnerShingles& r : merged) size += static_cast<uint64_t>(r.SerializedSize());
  } catch (const std::bad_alloc&) {
    return ZAQ_ERROR_NO_MEMORY;
  }
  auto* buffer = static_cast<uint8_t*>(ZAQMalloc(allocator_, static_cast<size_t>(size)));
  if (buffer == nullptr) return ZAQ_ERROR_NO_MEMORY;
  WriteLE64(buffer, last_id);
  WriteLE32(buffer + 8, static_cast<uint32_t>(merged.size()));
  uint8_t* out = buffer + kHeaderSize;
  for (InnerShingles& r : merged) out += r.Serialize(out);
  int result = fstorage_section_set_data(section, buffer, size);
  ZAQFree(allocator_, buffer);
  if (result == FSTORAGE_OK) result = fstorage_append(storage);
  if (result != FSTORAGE_OK) return fail(result, fstorage_error_text(storage));
  records_.swap(merged);
  last_id_ = last_id;
  opened_keys_.clear();
  given_ids_.clear();
  opened_last_id_ = 0;
  path_.clear();
  open_ = false;
  return 0;
}

}  // namespace local_db
}  // namespace zaq_engine
