#include "adapter/quarantine/quarantine.h"

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "foundation/codec/byte_order.h"
#include "foundation/obx/convert.h"
#include "foundation/obx/trace.h"
#include "foundation/platform/os_version.h"
#include "foundation/platform/utf.h"

namespace zaq_engine::quarantine {
namespace {

using namespace zaq_adapter;

constexpr uint64_t kEntryHead = 10;  // time (8) and name length (2)
constexpr uint64_t kMaxName = 0xFFFF;
constexpr uint64_t kEntryBytesPerMessage = 70;

constexpr char kQualified[] = "zaq_engine::quarantine::CZAQQuarantine::";

std::string_view View(const obx::types::string_t& s) { return {s.data(), s.size()}; }

std::string Utf8(const obx::types::wstring_t& s) {
  return ZAQToUtf8(std::u16string_view(s.c_str(), s.size()));
}

void PutEntry(uint8_t* at, int64_t time, std::string_view name) {
  zaq::WriteLE64(at, static_cast<uint64_t>(time));
  zaq::WriteLE16(at + 8, static_cast<uint16_t>(name.size()));
  std::memcpy(at + kEntryHead, name.data(), name.size());
}

int64_t EntryTime(const uint8_t* at) { return static_cast<int64_t>(zaq::ReadLE64(at)); }

uint64_t EntryNameLength(const uint8_t* at) { return zaq::ReadLE16(at + 8); }

// Total size of the envelope's texts with the header, as the limit test counts it.
uint64_t EstimateMetaSize(const QuarantineMetaInfo& meta, size_t header) {
  uint64_t size = meta.received_from.size() + meta.middle_text.size() + meta.mail_from.size() + header + 7;
  for (const obx::types::string_t& line : meta.lines) size += line.size();
  return size;
}

// Canonical decimal digits (no sign, no leading zero) of a store time.
bool ReadTime(std::string_view text, int64_t* time) {
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  *time = static_cast<int64_t>(value);
  return true;
}

}  // namespace

CZAQQuarantine::CZAQQuarantine(obx::IServiceLocator* locator) : ComponentRoot(locator) {
  lock_.Init();
  Trace(800, "CZAQQuarantine ctor");
}

CZAQQuarantine::~CZAQQuarantine() {
  try {
    std::free(index_.exchange(nullptr));
    lock_.Close();
    Trace(800, "CZAQQuarantine dtor");
    encoder_.reset();
  } catch (const std::exception& e) {
    Trace(700, std::string("Exception in ") + kQualified + "~CZAQQuarantine" + e.what());
  }
}

void* CZAQQuarantine::FindPart(obx::iid_t iid) {
  switch (iid) {
    case obx::IObject::iid:
    case IZAQQuarantine::iid: return static_cast<IZAQQuarantine*>(this);
    case kParentHolderIid: return static_cast<CParentHolder*>(this);
    default: return nullptr;
  }
}

void CZAQQuarantine::Trace(uint32_t level, std::string_view text) const {
  if (tracer() == nullptr) return;
  try {
    const std::u16string wide = ZAQToUtf16(text);
    obx::TraceText(tracer(), level, wide.c_str(), wide.size());
  } catch (...) {
  }
}

#define QUARANTINE_GUARD_BEGIN try {
#define QUARANTINE_GUARD_END(name)                                                   \
  }                                                                                  \
  catch (const std::exception& e) {                                                  \
    Trace(700, std::string("Exception in ") + kQualified + name + e.what());         \
    return kQuarantineException;                                                     \
  }                                                                                  \
  catch (...) {                                                                      \
    Trace(700, std::string("Exception in ") + kQualified + name + "unknown exception"); \
    return kQuarantineException;                                                     \
  }

obx::result_t CZAQQuarantine::InitQ(const QuarantineSettings& settings) {
  Trace(800, "CZAQQuarantine InitQ");
  QUARANTINE_GUARD_BEGIN
  if (IsInited()) return kQuarantineBadValue;  // one start per object
  obx::IQuarantineEncoder* encoder = nullptr;
  const obx::result_t got =
      locator()->GetService(obx::IQuarantineEncoder::iid, reinterpret_cast<void**>(&encoder));
  // A refusing locator gives a code here: nothing may throw across the interface.
  if (obx::Failed(got) || encoder == nullptr) {
    if (obx::Succeeded(got) && encoder != nullptr) encoder->Release();
    Trace(300, "CZAQQuarantine InitQ failed: no Encoder");
    return kQuarantineNoEncoder;
  }
  encoder_ = obx::Ptr<obx::IQuarantineEncoder>::Adopt(encoder);
  add_header_ = settings.add_received_header;
  // The folder is known before the index exists: no operation may run without it.
  if (settings.directory.empty()) throw std::out_of_range("the quarantine directory is empty");
  directory_.assign(settings.directory.c_str(), settings.directory.size());
  if (directory_.back() != u'\\' && directory_.back() != u'/') directory_ += u'/';
  const obx::result_t made = InitIndexBuffer(settings.mimes_limit, settings.size_limit);
  if (made != kQuarantineOk) return made;
  char os[100] = "";
  ZAQOsVersionText(os, sizeof os);
  os_version_ = os;
  return RebuildIndex();
  QUARANTINE_GUARD_END("InitQ")
}

obx::result_t CZAQQuarantine::InitIndexBuffer(uint32_t mimes_limit, uint32_t size_limit) {
  if (mimes_limit == 0 && size_limit == 0) return kQuarantineBadValue;
  const uint64_t capacity = uint64_t{mimes_limit != 0 ? mimes_limit : 100u} * kEntryBytesPerMessage;
  auto* buffer = static_cast<uint8_t*>(std::malloc(capacity));
  if (buffer == nullptr) return kQuarantineException;
  {
    ExclusiveLock hold(lock_);
    capacity_ = capacity;
    start_ = 0;
    end_ = 0;
    last_found_ = -1;
    index_ = buffer;
  }
  mimes_limit_ = mimes_limit;
  size_limit_ = size_limit;
  return kQuarantineOk;
}

obx::result_t CZAQQuarantine::RebuildIndex() {
  RemoveStaleTemporaries(directory_);
  std::vector<ListedFile> listed;
  if (ListDirectory(directory_, u".mime", &listed) != kQuarantineOk) return kQuarantineFileError;
  for (const ListedFile& file : listed) {
    const std::u16string_view name(file.name);
    const size_t underscore = name.find(u'_');
    const size_t point = name.find(u'.');
    if (underscore == std::u16string_view::npos || point == std::u16string_view::npos ||
        point < underscore) {
      continue;
    }
    int64_t time = 0;
    // Names whose time or identifier the store could never address again are not its own.
    if (!ReadTime(ZAQToUtf8(name.substr(0, underscore)), &time)) continue;
    const std::u16string_view wide_id =
        name.substr(underscore + 1, name.size() - underscore - 1 - std::u16string_view(u".mime").size());
    obx::types::string_t id;
    if (obx::Failed(obx::WideToMultiByte(wide_id.data(), wide_id.size(), id))) continue;
    std::string mime_id(id.data(), id.size());
    if (!IsSafeMimeId(mime_id) || mime_id.size() > kMaxName) continue;
    uint64_t envelope_size = 0;
    const obx::result_t stored = StoreItem(mime_id, time, nullptr, {}, nullptr, &envelope_size);
    if (stored != kQuarantineOk) return stored;
    std::lock_guard<std::mutex> hold(counters_mutex_);
    ++mimes_count_;
    total_size_ += (file.size & 0xFFFFFFFFu) + (envelope_size & 0xFFFFFFFFu);
  }
  return kQuarantineOk;
}

obx::result_t CZAQQuarantine::StoreItem(std::string& name, int64_t time, const std::string_view* body,
                                        std::string_view header, const QuarantineMetaInfo* meta,
                                        uint64_t* envelope_size) {
  if (name.empty()) name = MakeUniqueMimeId(operations_.load());
  const QuarantinePaths paths = BuildQuarantinePaths(directory_, time, name);
  // The envelope goes first: a message file never lies on disk without it.
  if (meta != nullptr && WriteEnvelopeFile(encoder_.get(), paths.envelope, *meta) != kQuarantineOk) {
    return kQuarantineFileError;
  }
  if (MeasureFile(paths.envelope, envelope_size) != 0) {
    if (meta != nullptr) RemoveQuarantineFile(paths.envelope);
    return kQuarantineFileError;
  }
  if (body != nullptr && WriteMimeFile(encoder_.get(), paths.message, *body, header) != kQuarantineOk) {
    RemoveQuarantineFile(paths.envelope);
    return kQuarantineFileError;
  }
  const obx::result_t appended = AppendIndexEntry(time, name);
  if (appended != kQuarantineOk) {
    if (body != nullptr) RemoveQuarantineFile(paths.message);
    if (meta != nullptr) RemoveQuarantineFile(paths.envelope);
  }
  return appended;
}

obx::result_t CZAQQuarantine::AppendIndexEntry(int64_t time, std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return kQuarantineBadValue;
  const uint64_t entry = kEntryHead + name.size();
  ExclusiveLock hold(lock_);
  ++operations_;
  if (end_ + entry > capacity_) {
    const uint64_t start = start_.load();
    const uint64_t used = end_ - start;
    uint64_t capacity = capacity_;
    if (static_cast<double>(used) > 0.9 * static_cast<double>(capacity_)) {
      capacity = ((end_ + entry) * 3) / 2;
    } else if (used + entry > capacity) {
      capacity = used + entry;
    }
    auto* buffer = static_cast<uint8_t*>(std::malloc(capacity));
    if (buffer == nullptr) return kQuarantineException;
    uint8_t* old = index_.load();
    std::memcpy(buffer, old + start, used);
    std::free(old);
    index_ = buffer;
    capacity_ = capacity;
    start_ = 0;
    end_ = used;
    last_found_ = -1;
  }
  PutEntry(index_.load() + end_, time, name);
  end_ += entry;
  return kQuarantineOk;
}

obx::result_t CZAQQuarantine::PeekOldest(int64_t* time, std::string* name) {
  SharedLock hold(lock_);
  ++operations_;
  const uint8_t* index = index_.load();
  uint64_t at = start_.load();
  while (true) {
    if (at == end_) {
      start_ = at;
      return kQuarantineNothing;
    }
    if (at + kEntryHead > end_ || at + kEntryHead + EntryNameLength(index + at) > end_) {
      return kQuarantineFileError;
    }
    const uint64_t n = EntryNameLength(index + at);
    if (index[at + kEntryHead] == 0) {
      at += kEntryHead + n;  // every peek that passes these stores the same start
      continue;
    }
    start_ = at;
    *time = EntryTime(index + at);
    name->assign(reinterpret_cast<const char*>(index + at + kEntryHead), n);
    last_found_ = static_cast<int64_t>(at);
    return kQuarantineOk;
  }
}

obx::result_t CZAQQuarantine::FindByMimeId(std::string_view name, bool remove, int64_t* time) {
  if (name.empty()) return kQuarantineNothing;
  auto matches = [&](const uint8_t* entry) {
    return entry[kEntryHead] != 0 && EntryNameLength(entry) == name.size() &&
           std::memcmp(entry + kEntryHead, name.data(), name.size()) == 0;
  };
  auto search = [&]() -> obx::result_t {
    ++operations_;
    uint8_t* index = index_.load();
    const int64_t remembered = last_found_.load();
    if (remove && remembered >= 0) {
      const uint64_t at = static_cast<uint64_t>(remembered);
      if (at >= start_.load() && at + kEntryHead <= end_ &&
          at + kEntryHead + EntryNameLength(index + at) <= end_ && matches(index + at)) {
        index[at + kEntryHead] = 0;
        last_found_ = -1;
        *time = EntryTime(index + at);
        return kQuarantineOk;
      }
    }
    for (uint64_t at = start_.load(); at < end_;) {
      if (at + kEntryHead > end_ || at + kEntryHead + EntryNameLength(index + at) > end_) {
        return kQuarantineFileError;
      }
      if (matches(index + at)) {
        *time = EntryTime(index + at);
        if (remove) {
          index[at + kEntryHead] = 0;
          last_found_ = -1;
        } else {
          last_found_ = static_cast<int64_t>(at);
        }
        return kQuarantineOk;
      }
      at += kEntryHead + EntryNameLength(index + at);
    }
    return kQuarantineNothing;
  };
  if (remove) {
    ExclusiveLock hold(lock_);
    return search();
  }
  SharedLock hold(lock_);
  return search();
}

obx::result_t CZAQQuarantine::CheckTexts(const QuarantineMetaInfo& meta, std::string_view mime_id) const {
  if (!mime_id.empty() && (!IsSafeMimeId(mime_id) || mime_id.size() > kMaxName)) return kQuarantineBadValue;
  // A line feed would shift the envelope's lines; a carriage return in the header's text
  // would start a header line of its own.
  if (!IsSingleLine(View(meta.received_from), true) || !IsSingleLine(View(meta.middle_text), false) ||
      !IsSingleLine(View(meta.mail_from), false)) {
    return kQuarantineBadValue;
  }
  for (const obx::types::string_t& line : meta.lines) {
    if (!IsSingleLine(View(line), false)) return kQuarantineBadValue;
  }
  return kQuarantineOk;
}

bool CZAQQuarantine::Reserve(uint64_t bytes, bool* size_refused) {
  std::lock_guard<std::mutex> hold(counters_mutex_);
  const uint32_t size_limit = size_limit_.load();
  const uint32_t mimes_limit = mimes_limit_.load();
  *size_refused = size_limit != 0 && total_size_ + bytes >= size_limit;
  if (*size_refused) return false;
  if (mimes_limit != 0 && mimes_count_ >= mimes_limit) return false;
  ++mimes_count_;
  total_size_ += bytes;
  return true;
}

void CZAQQuarantine::GiveBack(uint64_t bytes) {
  std::lock_guard<std::mutex> hold(counters_mutex_);
  if (mimes_count_ > 0) --mimes_count_;
  total_size_ = total_size_ >= bytes ? total_size_ - bytes : 0;
}

void CZAQQuarantine::Settle(uint64_t reserved, uint64_t stored) {
  std::lock_guard<std::mutex> hold(counters_mutex_);
  total_size_ = total_size_ >= reserved ? total_size_ - reserved + stored : stored;
}

obx::result_t CZAQQuarantine::Put(const QuarantineItem& item) {
  Trace(800, "CZAQQuarantine Put mimeID=" + std::string(View(item.mime_id)) +
                 ", size=" + std::to_string(item.mime.size()));
  QUARANTINE_GUARD_BEGIN
  if (!IsInited()) return kQuarantineNotInited;
  if (item.mime.empty()) return kQuarantineBadValue;
  const obx::result_t texts = CheckTexts(item.meta, View(item.mime_id));
  if (texts != kQuarantineOk) return texts;
  const int64_t time = QuarantineTime();
  const std::string header = add_header_ ? GenMimeHeader(item.meta, os_version_, time) : std::string();
  const uint64_t estimate = EstimateMetaSize(item.meta, header.size());
  const uint64_t reserved = item.mime.size() + estimate;
  bool size_refused = false;
  if (!Reserve(reserved, &size_refused)) {
    if (size_refused) {
      Trace(300, "CZAQQuarantine Put2 size limit exceeded: limit=" + std::to_string(size_limit_.load()) +
                     ", size of mime=" + std::to_string(item.mime.size()) +
                     ", meta info=" + std::to_string(estimate));
    }
    return kQuarantineLimit;
  }
  std::string name(View(item.mime_id));
  const std::string_view body = View(item.mime);
  uint64_t envelope_size = 0;
  obx::result_t stored = kQuarantineException;
  try {
    stored = StoreItem(name, time, &body, header, &item.meta, &envelope_size);
  } catch (...) {
    GiveBack(reserved);
    throw;
  }
  if (stored != kQuarantineOk) {
    GiveBack(reserved);
    return stored;
  }
  Settle(reserved, header.size() + envelope_size + item.mime.size());
  Trace(700, "CZAQQuarantine Put success: size of mime=" + std::to_string(item.mime.size()) +
                 ", meta_info=" + std::to_string(header.size() + envelope_size));
  return kQuarantineOk;
  QUARANTINE_GUARD_END("Put")
}

obx::result_t CZAQQuarantine::Put2(const obx::types::wstring_t& path, const QuarantineMetaInfo& meta,
                                   const obx::types::string_t& mime_id) {
  const std::string path_text = Utf8(path);
  Trace(800, "CZAQQuarantine Put2 file=" + path_text);
  QUARANTINE_GUARD_BEGIN
  if (!IsInited()) return kQuarantineNotInited;
  if (path.empty()) return kQuarantineBadValue;
  const obx::result_t texts = CheckTexts(meta, View(mime_id));
  if (texts != kQuarantineOk) return texts;
  const std::u16string source(path.c_str(), path.size());
  uint64_t file_size = 0;
  const obx::result_t measured = MeasureFile(source, &file_size);
  if (measured != 0) return measured;
  const int64_t time = QuarantineTime();
  const std::string header = add_header_ ? GenMimeHeader(meta, os_version_, time) : std::string();
  const uint64_t estimate = EstimateMetaSize(meta, header.size());
  const uint64_t reserved = file_size + estimate;
  bool size_refused = false;
  if (!Reserve(reserved, &size_refused)) {
    if (size_refused) {
      Trace(300, "CZAQQuarantine Put2 size limit exceeded: limit=" + std::to_string(size_limit_.load()) +
                     ", file size=" + std::to_string(file_size) + ", meta info size=" +
                     std::to_string(estimate) + ", file=" + path_text);
    } else {
      Trace(300, "CZAQQuarantine Put2 mimes limit exceeded, file=" + path_text);
    }
    return kQuarantineLimit;
  }
  obx::result_t result = kQuarantineException;
  uint64_t stored_size = 0;
  try {
    std::string content;
    result = ReadObxFile(source, content);
    if (result == 0) {
      std::string name(View(mime_id));
      const std::string_view body(content);
      uint64_t envelope_size = 0;
      result = StoreItem(name, time, &body, header, &meta, &envelope_size);
      stored_size = header.size() + content.size() + envelope_size;
      if (result == kQuarantineOk) {
        Trace(700, "CZAQQuarantine Put2 success: size of mime=" + std::to_string(content.size()) +
                       ", meta_info=" + std::to_string(envelope_size + header.size()));
      }
    }
  } catch (...) {
    GiveBack(reserved);
    throw;
  }
  if (result != kQuarantineOk) {
    GiveBack(reserved);
    return result;
  }
  Settle(reserved, stored_size);
  return kQuarantineOk;
  QUARANTINE_GUARD_END("Put2")
}

obx::result_t CZAQQuarantine::ReadMessage(int64_t time, std::string_view name, QuarantineItem& out) {
  const QuarantinePaths paths = BuildQuarantinePaths(directory_, time, name);
  out.mime_id.assign(name.data(), name.size());
  std::string message;
  if (ReadQuarantineFile(encoder_.get(), paths.message, message) != 0) return kQuarantineFileError;
  out.mime.assign(message.data(), message.size());
  return ReadEnvelopeFile(encoder_.get(), paths.envelope, out.meta);
}

// The oldest message's time and name once it has waited timeout seconds.
#define QUARANTINE_TIME_TESTS(timeout, time)                                  \
  do {                                                                        \
    const int64_t now = QuarantineTime();                                     \
    if (static_cast<uint64_t>(now) < (timeout)) return kQuarantineBadValue;   \
    if (now - static_cast<int64_t>(timeout) < (time)) return kQuarantineNothing; \
  } while (false)

obx::result_t CZAQQuarantine::Get(const uint64_t& timeout, QuarantineItem& out) {
  Trace(800, "CZAQQuarantine Get timeout=" + std::to_string(static_cast<int64_t>(timeout)));
  QUARANTINE_GUARD_BEGIN
  if (!IsInited()) return kQuarantineNotInited;
  int64_t time = 0;
  std::string name;
  const obx::result_t peeked = PeekOldest(&time, &name);
  if (peeked != kQuarantineOk) return peeked;
  QUARANTINE_TIME_TESTS(timeout, time);
  return ReadMessage(time, name, out);
  QUARANTINE_GUARD_END("Get")
}

obx::result_t CZAQQuarantine::Get2(const obx::types::string_t& mime_id, QuarantineItem& out) {
  Trace(800, "CZAQQuarantine Get2 mimeID=" + std::string(View(mime_id)));
  QUARANTINE_GUARD_BEGIN
  if (!IsInited()) return kQuarantineNotInited;
  int64_t time = 0;
  const obx::result_t found = FindByMimeId(View(mime_id), false, &time);
  if (found != kQuarantineOk) return found;
  return ReadMessage(time, View(mime_id), out);
  QUARANTINE_GUARD_END("Get2")
}

obx::result_t CZAQQuarantine::Get3(const uint64_t& timeout, obx::types::wstring_t& path,
                                   obx::types::string_t& mime_id, QuarantineMetaInfo& meta) {
  Trace(800, "CZAQQuarantine Get3 timeout=" + std::to_string(static_cast<int64_t>(timeout)));
  QUARANTINE_GUARD_BEGIN
  if (!IsInited()) return kQuarantineNotInited;
  int64_t time = 0;
  std::string name;
  const obx::result_t peeked = PeekOldest(&time, &name);
  if (peeked != kQuarantineOk) return peeked;
  mime_id.assign(name.data(), name.size());
  QUARANTINE_TIME_TESTS(timeout, time);
  const QuarantinePaths paths = BuildQuarantinePaths(directory_, time, name);
  path.assign(paths.message.data(), paths.message.size());
  if (zaq::os::IsPlainFile(paths.message.c_str()) && zaq::os::IsPlainFile(paths.envelope.c_str())) {
    return ReadEnvelopeFile(encoder_.get(), paths.envelope, meta);
  }
  DeleteEntry(name);
  path.clear();
  mime_id.clear();
  return kQuarantineNothing;
  QUARANTINE_GUARD_END("Get3")
}

obx::result_t CZAQQuarantine::Delete(const obx::types::string_t& mime_id) {
  QUARANTINE_GUARD_BEGIN
  return DeleteEntry(View(mime_id));
  QUARANTINE_GUARD_END("Delete")
}

obx::result_t CZAQQuarantine::DeleteEntry(std::string_view name) {
  Trace(800, "CZAQQuarantine Delete mimeID=" + std::string(name));
  if (!IsInited()) return kQuarantineNotInited;
  int64_t time = 0;
  const obx::result_t found = FindByMimeId(name, true, &time);
  if (found != kQuarantineOk) return found;
  const QuarantinePaths paths = BuildQuarantinePaths(directory_, time, name);
  uint64_t message_size = 0;
  uint64_t envelope_size = 0;
  MeasureFile(paths.message, &message_size);
  MeasureFile(paths.envelope, &envelope_size);
  GiveBack((message_size & 0xFFFFFFFFu) + (envelope_size & 0xFFFFFFFFu));
  // The message goes first: an envelope alone is never taken for a message.
  const bool message_gone = RemoveQuarantineFile(paths.message) == 0;
  const bool envelope_gone = RemoveQuarantineFile(paths.envelope) == 0;
  return message_gone && envelope_gone ? kQuarantineOk : kQuarantineFileError;
}

obx::result_t CZAQQuarantine::GetASQuarantineStatistics(uint32_t& mimes_number, uint32_t& size) {
  if (!IsInited()) {
    Trace(300, "CZAQQuarantine GetASQuarantineStatistics failed: component is not inited correctly");
    return kQuarantineNotInited;
  }
  {
    SharedLock hold(lock_);
    std::lock_guard<std::mutex> counters(counters_mutex_);
    mimes_number = mimes_count_;
    size = static_cast<uint32_t>(total_size_);
  }
  Trace(800, "CZAQQuarantine GetASQuarantineStatistics: mimesNumber=" + std::to_string(mimes_number) +
                 ",size=" + std::to_string(size));
  return kQuarantineOk;
}

obx::result_t CZAQQuarantine::SetMimesLimit(uint32_t limit) {
  if (limit == 0 && size_limit_.load() == 0) return kQuarantineBadValue;
  mimes_limit_ = limit;
  return kQuarantineOk;
}

obx::result_t CZAQQuarantine::SetSizeLimit(uint32_t limit) {
  if (limit == 0 && mimes_limit_.load() == 0) return kQuarantineBadValue;
  size_limit_ = limit;
  return kQuarantineOk;
}

}  // namespace zaq_engine::quarantine
