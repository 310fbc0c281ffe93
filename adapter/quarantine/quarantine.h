// The quarantine store component: held mail kept as pairs of files in one folder, an
// in-memory index in arrival order, and limits on the number and total size of the messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "adapter/module/module.h"
#include "adapter/quarantine/quarantine_files.h"
#include "adapter/quarantine/rw_lock.h"
#include "zaq/obx/quarantine.h"

namespace zaq_engine::quarantine {

class CZAQQuarantine : public IZAQQuarantine,
                       public zaq_adapter::CParentHolder,
                       public zaq_adapter::ComponentRoot {
 public:
  explicit CZAQQuarantine(obx::IServiceLocator* locator);
  ~CZAQQuarantine() override;

  void* FindPart(obx::iid_t iid);

  obx::result_t InitQ(const QuarantineSettings& settings) override;
  obx::result_t Put(const QuarantineItem& item) override;
  obx::result_t Put2(const obx::types::wstring_t& path, const QuarantineMetaInfo& meta,
                     const obx::types::string_t& mime_id) override;
  obx::result_t Get(const uint64_t& timeout, QuarantineItem& out) override;
  obx::result_t Get2(const obx::types::string_t& mime_id, QuarantineItem& out) override;
  obx::result_t Get3(const uint64_t& timeout, obx::types::wstring_t& path,
                     obx::types::string_t& mime_id, QuarantineMetaInfo& meta) override;
  obx::result_t Delete(const obx::types::string_t& mime_id) override;
  obx::result_t GetASQuarantineStatistics(uint32_t& mimes_number, uint32_t& size) override;
  obx::result_t SetMimesLimit(uint32_t limit) override;
  obx::result_t SetSizeLimit(uint32_t limit) override;

 private:
  obx::result_t DoInitQ(const QuarantineSettings& settings);
  obx::result_t InitIndexBuffer(uint32_t mimes_limit, uint32_t size_limit);
  obx::result_t RebuildIndex();
  // Writes the envelope (when meta is given) and then the message file (when body is given),
  // measures the envelope and indexes the message.
  obx::result_t StoreItem(std::string& name, int64_t time, const std::string_view* body,
                          std::string_view header, const QuarantineMetaInfo* meta,
                          uint64_t* envelope_size);
  obx::result_t AppendIndexEntry(int64_t time, std::string_view name);
  obx::result_t PeekOldest(int64_t* time, std::string* name);
  obx::result_t FindByMimeId(std::string_view name, bool remove, int64_t* time);
  obx::result_t ReadMessage(int64_t time, std::string_view name, QuarantineItem& out);
  obx::result_t DeleteEntry(std::string_view name);
  // Tests and reserves room for one message under the limits; false when refused.
  bool Reserve(uint64_t bytes, bool* size_refused);
  void GiveBack(uint64_t bytes);
  void Settle(uint64_t reserved, uint64_t stored);
  bool IsInited() const { return index_.load() != nullptr; }
  obx::result_t CheckTexts(const QuarantineMetaInfo& meta, std::string_view mime_id) const;

  void Trace(uint32_t level, std::string_view text) const;

  std::u16string directory_;
  std::atomic<uint32_t> mimes_limit_{0};
  std::atomic<uint32_t> size_limit_{0};
  std::atomic<uint8_t*> index_{nullptr};
  uint64_t capacity_ = 0;
  std::atomic<uint64_t> start_{0};
  uint64_t end_ = 0;
  std::atomic<int64_t> last_found_{-1};
  zaq_adapter::RWLock lock_;
  std::mutex counters_mutex_;
  uint32_t mimes_count_ = 0;
  uint64_t total_size_ = 0;  // reported modulo 2^32
  std::atomic<uint64_t> operations_{0};
  bool add_header_ = false;
  std::string os_version_;
  obx::Ptr<obx::IQuarantineEncoder> encoder_;
};

}  // namespace zaq_engine::quarantine
