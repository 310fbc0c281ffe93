// The IP analyzer's counts kept between processes: a storage file in the service directory,
// read when a database opens and merged with what the sessions queued when it closes.
#include "engine/core/database/database.h"

#include <cstring>
#include <mutex>
#include <new>

#include "foundation/codec/byte_order.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/files/simple_file.h"
#include "foundation/platform/fs.h"
#include "zaq/errors.h"

namespace database {

bool IsSoundIpAnalyzerData(const void* data, uint64_t size) {
  if (data == nullptr || size < 4) return false;
  const uint32_t n = zaq::ReadLE32(static_cast<const uint8_t*>(data));
  return size == 4 + 8 * uint64_t{n};
}

const void* Database::GetIpAnalyzerData(uint64_t* size) {
  std::lock_guard<std::mutex> lock(m_ip_mutex);
  if (size != nullptr) *size = m_ip_merged != nullptr ? m_ip_merged_size : 0;
  return m_ip_merged;
}

bool Database::MakeIpAnalyzerStorePath() {
  const char16_t* directory = context_ != nullptr ? context_->service_directory : nullptr;
  if (directory == nullptr || directory[0] == u'\0') {
    m_ip_store_path.clear();
    if (!m_ip_no_directory_reported) {
      m_ip_no_directory_reported = true;
      ZAQLogInfo(u"%hs: no service directory, the IP analyzer's counts are not kept",
                 "Database::InitIpAnalyzerData");
    }
    return false;
  }
  try {
    m_ip_store_path = directory;
    const char16_t last = m_ip_store_path.back();
    if (last != u'\\' && last != u'/') m_ip_store_path += u'\\';
    m_ip_store_path += kIpAnalyzerStoreName;
  } catch (const std::bad_alloc&) {
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
  return true;
}

void Database::ReportDamagedStore() {
  if (m_ip_damage_reported) return;
  m_ip_damage_reported = true;
  ZAQLogError(u"%hs: the store %s is damaged: its counts are not used and the next merge "
              u"writes a sound store in its place",
              "Database::OpenIpAnalyzerDB", m_ip_store_path.c_str());
}

void Database::CloseIpAnalyzerStore() {
  if (m_ip_store == nullptr) return;
  if (fstorage_close(m_ip_store) != 0) {
    ZAQLogError(u"%hs fstorage operation error. error code:%d, error text:%hs",
                "Database::CloseIpAnalyzerDb", m_ip_store->last_error.load(),
                fstorage_error_text(m_ip_store));
  }
  fstorage_destroy(m_ip_store);
  m_ip_store = nullptr;
}

uint32_t Database::OpenIpAnalyzerDB(bool replace, bool* damaged) {
  constexpr uint32_t kOpenExclusive = 0x402;
  // Create-new, never create-always: a store that another process made meanwhile is opened,
  // not cut.
  constexpr uint32_t kCreateExclusive = 0x502;
  constexpr uint32_t kPermission = 0666;
  const uint32_t any_project = 0;
  CloseIpAnalyzerStore();
  *damaged = false;
  m_ip_store = fstorage_create(allocator_);
  if (m_ip_store == nullptr) return ZAQ_ERROR_NO_MEMORY;
  const uint32_t lock_wait = fstorage_lock_wait_setting(context_);
  fstorage_set_lock_wait(m_ip_store, lock_wait);
  const char16_t* path = m_ip_store_path.c_str();
  auto fail = [&](int code) {
    ZAQLogError(u"%hs error while connecting to fstorage. File path %s, error code:%d, error "
                u"text:%hs",
                "Database::OpenIpAnalyzerDB", path, code, fstorage_error_code_text(code));
    fstorage_destroy(m_ip_store);
    m_ip_store = nullptr;
    return static_cast<uint32_t>(ZAQ_ERROR_BASE_READ);
  };
  int result = FSTORAGE_ERROR_OPEN;
  // A store that does not exist yet is made straight away: a failed open first would log an
  // error on every fresh service folder.
  if (zaq::os::PathExists(path)) {
    result = fstorage_connect(m_ip_store, path, kOpenExclusive, kPermission, &any_project);
    if (result == FSTORAGE_OK) return 0;
    if (result == FSTORAGE_ERROR_MUTEX_WAITING) return fail(result);
  }
  if (!zaq::os::PathExists(path)) {
    result = fstorage_connect(m_ip_store, path, kCreateExclusive, kPermission, &any_project);
    if (result == FSTORAGE_OK) return 0;
    if (zaq::os::PathExists(path)) {
      result = fstorage_connect(m_ip_store, path, kOpenExclusive, kPermission, &any_project);
      if (result == FSTORAGE_OK) return 0;
    }
    if (!zaq::os::PathExists(path)) return fail(result);
  }
  // The file is there and did not connect: find out under its lock whether it is a storage
  // file at all.
  SimpleFile* file = SimpleFile::Create(allocator_);
  if (file == nullptr) return fail(FSTORAGE_ERROR_NOMEMORY);
  file->SetLockWait(lock_wait);
  if (file->Open(path, kOpenExclusive | kZAQFileBinary, kPermission) != 0) {
    const bool timed_out = file->lock_timed_out();
    ZAQDelete(allocator_, file);
    return fail(timed_out ? FSTORAGE_ERROR_MUTEX_WAITING : FSTORAGE_ERROR_OPEN);
  }
  auto adopt = [&] {
    // The handle closes and frees the file with itself; it saves in place, under the lock.
    m_ip_store->owns_file = 1;
    return 0u;
  };
  auto release_file = [&] {
    if (m_ip_store->file == file) m_ip_store->file = nullptr;
    ZAQDelete(allocator_, file);
  };
  result = fstorage_connect_mmfile(m_ip_store, FSTORAGE_MODE_READWRITE, file, &any_project);
  if (result == FSTORAGE_OK) return adopt();
  const bool not_storage = result == FSTORAGE_ERROR_INVALID_FILE ||
                           result == FSTORAGE_ERROR_READ ||
                           result == FSTORAGE_ERROR_INVALID_VERSION;
  if (not_storage) {
    *damaged = true;
    if (replace && file->Truncate(0) == 0 &&
        fstorage_connect_mmfile(m_ip_store, FSTORAGE_MODE_READWRITE, file, &any_project) ==
            FSTORAGE_OK) {
      return adopt();
    }
    if (!replace) {
      release_file();
      fstorage_destroy(m_ip_store);
      m_ip_store = nullptr;
      return 0;
    }
  }
  release_file();
  return fail(result);
}

uint32_t Database::LoadIpAnalyzerStore(IpAnalyzerBlock* record, bool replace) {
  if (!MakeIpAnalyzerStorePath()) return 0;
  bool damaged = false;
  if (const uint32_t result = OpenIpAnalyzerDB(replace, &damaged); result != 0) return result;
  if (damaged) ReportDamagedStore();
  if (m_ip_store == nullptr) return 0;
  fstorage_section* section = fstorage_get_section(m_ip_store, kIpAnalyzerSectionId);
  if (section == nullptr) section = fstorage_section_create(m_ip_store, kIpAnalyzerSectionId);
  if (section == nullptr) {
    ZAQLogInfo(u"Empty section in ip analyzer storage");
    fstorage_destroy(m_ip_store);
    m_ip_store = nullptr;
    return 0;
  }
  const uint64_t size = fstorage_section_size(section);
  if (size == 0) return 0;
  const uint8_t* data = fstorage_section_data(section);
  // Counts of another process's making are outside input: unsound ones are never loaded.
  if (!IsSoundIpAnalyzerData(data, size)) {
    ReportDamagedStore();
    return 0;
  }
  auto* copy = static_cast<uint8_t*>(ZAQMalloc(allocator_, size));
  if (copy == nullptr) return ZAQ_ERROR_NO_MEMORY;
  std::memcpy(copy, data, size);
  ZAQFree(allocator_, record->block);
  *record = IpAnalyzerBlock{copy, size};
  return 0;
}

uint32_t Database::InitIpAnalyzerData() {
  IpAnalyzerBlock record{nullptr, 0};
  if (const uint32_t result = LoadIpAnalyzerStore(&record, false); result != 0) {
    ZAQFree(allocator_, record.block);
    CloseIpAnalyzerStore();
    return result;
  }
  CloseIpAnalyzerStore();
  if (m_ip_store_path.empty()) return 0;
  std::lock_guard<std::mutex> lock(m_ip_mutex);
  try {
    m_ip_queue.push_back(record);
  } catch (const std::bad_alloc&) {
    ZAQFree(allocator_, record.block);
    return ZAQ_ERROR_NO_MEMORY;
  }
  m_ip_merged = record.block;
  m_ip_merged_size = record.size;
  return 0;
}

uint32_t Database::QueueIpAnalyzerData(IpAnalyzer::IIpAnalyzer* analyzer) {
  if (analyzer == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  // Without a store nothing would ever take the block.
  if (m_ip_store_path.empty()) return 0;
  const int64_t size = analyzer->SerializedSize();
  if (size <= 0) return 0;
  auto* block = static_cast<uint8_t*>(ZAQMalloc(allocator_, static_cast<size_t>(size)));
  if (block == nullptr) return ZAQ_ERROR_NO_MEMORY;
  const int64_t written = analyzer->Serialize(block);
  if (written <= 0 || written > size) {
    ZAQFree(allocator_, block);
    return 0;
  }
  std::lock_guard<std::mutex> lock(m_ip_mutex);
  try {
    m_ip_queue.push_back(IpAnalyzerBlock{block, static_cast<uint64_t>(written)});
  } catch (const std::bad_alloc&) {
    ZAQFree(allocator_, block);
    return ZAQ_ERROR_NO_MEMORY;
  }
  return 0;
}

void Database::FreeIpAnalyzerQueue() {
  std::lock_guard<std::mutex> lock(m_ip_mutex);
  for (IpAnalyzerBlock& entry : m_ip_queue) ZAQFree(allocator_, entry.block);
  m_ip_queue.clear();
  m_ip_merged = nullptr;
  m_ip_merged_size = 0;
}

uint32_t Database::CloseIpAnalyzerDb() {
  if (m_ip_store_path.empty()) {
    FreeIpAnalyzerQueue();
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(m_ip_mutex);
    if (m_ip_store == nullptr && m_ip_queue.empty()) return 0;
  }
  // The file's content now: another process may have merged into it since the open.
  IpAnalyzerBlock record{nullptr, 0};
  if (const uint32_t result = LoadIpAnalyzerStore(&record, true); result != 0) {
    ZAQFree(allocator_, record.block);
    CloseIpAnalyzerStore();
    return result;
  }
  {
    std::lock_guard<std::mutex> lock(m_ip_mutex);
    try {
      m_ip_queue.push_back(record);
    } catch (const std::bad_alloc&) {
      ZAQFree(allocator_, record.block);
    }
  }
  const uint32_t result = MergeIpAnalyzerData();
  if (result != 0) ZAQLogError(u"%hs", "Database::CloseIpAnalyzerDb");
  CloseIpAnalyzerStore();
  return result;
}

uint32_t Database::MergeIpAnalyzerData() {
  IpAnalyzer::IpAnalyzer analyzer(allocator_);
  analyzer.SetStatThreshold(100);
  analyzer.SetMaxCountThreshold(1000);
  analyzer.SetMinCountThreshold(10);
  std::lock_guard<std::mutex> lock(m_ip_mutex);
  uint32_t failure = 0;
  try {
    if (m_ip_merged != nullptr && m_ip_merged_size != 0) {
      analyzer.Deserialize(m_ip_merged, m_ip_merged_size);
    }
    for (const IpAnalyzerBlock& entry : m_ip_queue) {
      if (entry.block != nullptr && entry.size != 0) analyzer.Update(entry.block, entry.size);
    }
    // Merged counts of many processes stay within the analyzer's own bound.
    analyzer.CheckLimits();
  } catch (const ZAQErrorException& e) {
    failure = static_cast<uint32_t>(e.code());
  }
  for (IpAnalyzerBlock& entry : m_ip_queue) ZAQFree(allocator_, entry.block);
  m_ip_queue.clear();
  m_ip_merged = nullptr;
  m_ip_merged_size = 0;
  if (failure != 0) return failure;

  fstorage_section* section =
      m_ip_store != nullptr ? fstorage_get_section(m_ip_store, kIpAnalyzerSectionId) : nullptr;
  if (section == nullptr && m_ip_store != nullptr) {
    section = fstorage_section_create(m_ip_store, kIpAnalyzerSectionId);
  }
  if (section == nullptr) {
    ZAQLogError(u"No ip analyzer section");
    return ZAQ_ERROR_BASE_READ;
  }
  if (analyzer.size() == 0) {
    fstorage_remove_section(m_ip_store, kIpAnalyzerSectionId);
    return 0;
  }
  const int64_t size = analyzer.SerializedSize();
  auto* block = static_cast<uint8_t*>(ZAQMalloc(allocator_, static_cast<size_t>(size)));
  if (block == nullptr) return ZAQ_ERROR_NO_MEMORY;
  const int64_t written = analyzer.Serialize(block);
  const int set = fstorage_section_set_data(section, block, static_cast<uint64_t>(written));
  ZAQFree(allocator_, block);
  if (set != 0) {
    ZAQLogError(u"%hs fstorage operation error. error code:%d, error text:%hs",
                "Database::MergeIpAnalyzerData", m_ip_store->last_error.load(),
                fstorage_error_text(m_ip_store));
    return ZAQ_ERROR_BASE_WRITE;
  }
  return 0;
}

}  // namespace database
